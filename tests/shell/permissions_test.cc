/*
 * Checks the command access list that build_app_context produces. A few plugin keys pass for the
 * main window with local content. Any other key, window label or content kind is refused with a
 * message that quotes the key exactly as sent. The list holds 93 distinct plugin keys, each bound
 * to the main window and local content only, and the only dialog key is open. It also checks which
 * keys count as shell commands, and the identity and main window settings that build_app_context
 * fills in.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "config/app_config.h"

namespace quorvane {
namespace {

// A function-local static, built on the first call and reused after it, so every ACL test reads
// the same list, built from an empty asset table and empty strings.
const AppContext& context() {
  static const AppContext ctx = build_app_context(AssetTable{nullptr, 0}, "", "");
  return ctx;
}

TEST(ShellCommandAcl, TheFolderPickerAndTheDefaultQueriesAreAllowedForTheMainWindow) {
  for (const char* key : {"plugin:dialog|open", "plugin:app|version", "plugin:event|listen", "plugin:window|title",
                          "plugin:path|join", "plugin:webview|webview_size"}) {
    // Each key is checked on its own and streamed on failure, so a refused key is named in the
    // output.
    EXPECT_TRUE(check_shell_command(context().allowedCommands, key, "main", ContentKind::local).ok()) << key;
  }
}

TEST(ShellCommandAcl, EverythingElseIsRefusedWithTheKeyAsSent) {
  struct Case {
    const char* key;
    const char* window;
    ContentKind content;
  };
  // Besides keys that are not on the list, the cases cover a capitalised plugin name, a trailing
  // space, another window label and remote content. So matching is exact, and key, window and
  // content must all agree.
  const Case cases[] = {
      {"plugin:dialog|message", "main", ContentKind::local},
      {"plugin:dialog|ask", "main", ContentKind::local},
      {"plugin:dialog|confirm", "main", ContentKind::local},
      {"plugin:dialog|save", "main", ContentKind::local},
      {"plugin:window|close", "main", ContentKind::local},
      {"plugin:window|set_size", "main", ContentKind::local},
      {"plugin:webview|create_webview_window", "main", ContentKind::local},
      {"plugin:app|app_show", "main", ContentKind::local},
      {"plugin:Dialog|open", "main", ContentKind::local},
      {"plugin:dialog|open ", "main", ContentKind::local},
      {"plugin:dialog|open", "other", ContentKind::local},
      {"plugin:dialog|open", "main", ContentKind::remote},
  };
  for (const Case& c : cases) {
    Status st = check_shell_command(context().allowedCommands, c.key, c.window, c.content);
    ASSERT_FALSE(st.ok()) << c.key << " " << c.window;
    // The message quotes the key as sent, trailing space and capital letter included, so the key
    // is neither trimmed nor case-folded before it is reported.
    EXPECT_EQ(st.message(), std::string("Command ") + c.key + " not allowed by ACL");
  }
}

TEST(ShellCommandAcl, ListHoldsNinetyThreeDistinctKeysForTheMainWindowOnly) {
  const auto& list = context().allowedCommands;
  std::set<std::string> keys;
  for (const PermissionEntry& e : list) {
    keys.insert(e.key);
    EXPECT_EQ(e.windows, std::vector<std::string>{"main"}) << e.key;
    EXPECT_EQ(e.content, ContentKind::local) << e.key;
    EXPECT_TRUE(is_shell_command(e.key)) << e.key;
  }
  EXPECT_EQ(keys.size(), 93u);
  // Equal set and list sizes show that no key appears twice in the list.
  EXPECT_EQ(list.size(), 93u);
  for (const std::string& key : keys) {
    // rfind from position 0 can only match at the start, so this is a prefix test: every dialog
    // key on the list must be open.
    if (key.rfind("plugin:dialog|", 0) == 0) {
      EXPECT_EQ(key, "plugin:dialog|open");
    }
  }
}

TEST(ShellCommandAcl, OnlyPluginKeysAreShellCommands) {
  EXPECT_TRUE(is_shell_command("plugin:dialog|open"));
  // "plugin:" alone counts while "plugin" and "Plugin:…" do not, so the check is a case-sensitive
  // prefix test on "plugin:" including its colon.
  EXPECT_TRUE(is_shell_command("plugin:"));
  EXPECT_FALSE(is_shell_command("list_workspaces"));
  EXPECT_FALSE(is_shell_command("Plugin:dialog|open"));
  EXPECT_FALSE(is_shell_command("plugin"));
}

TEST(AppConfiguration, IdentityAndTheMainWindow) {
  // A non-empty script hash and icon show that both are stored in the context as given.
  const AppContext ctx = build_app_context(AssetTable{nullptr, 0}, "'sha256-x'", "icon");
  EXPECT_EQ(ctx.identity.productName, "Quorvane");
  EXPECT_EQ(ctx.identity.version, "0.1.0");
  EXPECT_EQ(ctx.identity.identifier, "com.quorvane.desktop");
  EXPECT_EQ(ctx.scriptHash, "'sha256-x'");
  EXPECT_EQ(ctx.windowIcon, "icon");
  ASSERT_EQ(ctx.windows.size(), 1u);
  const WindowConfig& w = ctx.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quorvane");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1440, 900));
  EXPECT_EQ(std::make_pair(w.minWidth, w.minHeight), std::make_pair(1080, 680));
  EXPECT_EQ(w.backgroundColor.red, 245);
  EXPECT_EQ(w.backgroundColor.green, 246);
  EXPECT_EQ(w.backgroundColor.blue, 244);
  EXPECT_EQ(w.backgroundColor.alpha, 255);
  EXPECT_TRUE(w.create && w.resizable && w.dragDropEnabled);
}

}  // namespace
}  // namespace quorvane
