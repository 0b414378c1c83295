/*
 * Tests save_settings and get_settings on the command-test fixture. Each bad record is refused
 * with the first failing check, in the order provider, theme, AI text length, template. A refusal
 * changes neither the stored settings nor the activity log. Accepted records are stored and
 * answered as sent, with one activity entry per save. Store failures and a poisoned store are
 * covered too.
 */
#include "commands/settings_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "commands/command_test.h"
#include "records/json.h"

namespace quorvane {
namespace {

using testing::CommandTest;

class SettingsCommandsTest : public CommandTest {
 protected:
  // Serialises the stored settings, so records can be compared as JSON text.
  std::string stored_json() { return to_json(serialize_settings, *get_settings(state())); }
};

TEST_F(SettingsCommandsTest, RefusalsInCheckOrderTouchNothing) {
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    const char* message;
  };
  // Cases with two bad fields show which check runs first: the earlier check's message wins.
  const Case cases[] = {
      {"provider case", [](Settings& s) { s.aiProvider = "OpenAI"; }, "不支持的 AI Provider。"},
      {"provider before theme",
       [](Settings& s) {
         s.aiProvider = "";
         s.theme = "blue";
       },
       "不支持的 AI Provider。"},
      {"theme with a blank", [](Settings& s) { s.theme = "dark "; }, "不支持的主题设置。"},
      {"theme before length",
       [](Settings& s) {
         s.theme = "Light";
         s.maxAiTextLength = 0;
       },
       "不支持的主题设置。"},
      {"length 199", [](Settings& s) { s.maxAiTextLength = 199; }, "最大 AI 文本长度应为 200–8000。"},
      {"length 8001", [](Settings& s) { s.maxAiTextLength = 8001; }, "最大 AI 文本长度应为 200–8000。"},
      {"length before template",
       [](Settings& s) {
         // UINT64_MAX is refused as out of range; only 200 to 8000 passes.
         s.maxAiTextLength = UINT64_MAX;
         s.defaultNamingTemplate = "";
       },
       "最大 AI 文本长度应为 200–8000。"},
      {"empty template", [](Settings& s) { s.defaultNamingTemplate = ""; }, "命名模板应为 1–120 个字符。"},
      {"template without field", [](Settings& s) { s.defaultNamingTemplate = "plain"; }, "命名模板至少需要一个字段。"},
      {"template with slash", [](Settings& s) { s.defaultNamingTemplate = "{title}/{type}"; }, "命名模板包含无效字符。"},
      {"template backslash", [](Settings& s) { s.defaultNamingTemplate = "{title}\\x"; }, "命名模板包含无效字符。"},
  };
  // Snapshot before the loop, since every case must leave both unchanged.
  const std::string before = stored_json();
  const std::size_t entries = activity().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the defaults, so only its own change is bad.
    Settings s = default_settings();
    c.change(s);
    Result<Settings> r = save_settings(state(), s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
  EXPECT_EQ(stored_json(), before);
  EXPECT_EQ(activity().size(), entries);
}

TEST_F(SettingsCommandsTest, AcceptedRecordsAreStoredAsSent) {
  Settings s = default_settings();
  s.aiProvider = "openai";
  // Endpoint, key and model are not checked; an empty key and model are accepted.
  s.apiEndpoint = "not an address";
  s.apiKey = "";
  s.model = "";
  s.defaultNamingTemplate = "{project}_{type}_{version}";
  s.suggestMoveFiles = true;
  s.scanSubdirectories = false;
  s.theme = "system";
  // Both ends of the length range, 200 and 8000, are accepted.
  for (std::uint64_t length : {200u, 8000u}) {
    s.maxAiTextLength = length;
    Result<Settings> r = save_settings(state(), s);
    ASSERT_TRUE(r.ok()) << r.message();
    // The answer and the stored record both match what was sent.
    EXPECT_EQ(to_json(serialize_settings, *r), to_json(serialize_settings, s));
    EXPECT_EQ(stored_json(), to_json(serialize_settings, s));
  }
  s.apiKey = "sk-secret";
  ASSERT_TRUE(save_settings(state(), s).ok());
  EXPECT_EQ(get_settings(state())->apiKey, "sk-secret");

  std::vector<ActivityEntry> log = activity();
  // Three accepted saves: two from the loop and one for the key.
  ASSERT_EQ(log.size(), 3u);
  for (const ActivityEntry& e : log) {
    EXPECT_EQ(e.kind, "settings");
    EXPECT_EQ(e.message, "更新应用设置。");
    EXPECT_FALSE(e.workspaceId.has_value());
  }
}

TEST_F(SettingsCommandsTest, StoreFailures) {
  Settings s = default_settings();
  s.theme = "light";

  // The activity insert fails after the settings were written, so the save fails but the change
  // stays.
  fail_on("INSERT", "activity", "no log");
  Result<Settings> no_log = save_settings(state(), s);
  ASSERT_FALSE(no_log.ok());
  EXPECT_EQ(no_log.message(), "no log");
  EXPECT_EQ(get_settings(state())->theme, "light") << "the settings stay stored";

  // Stored JSON that no longer parses as settings is refused with a format-error prefix.
  store.exec("UPDATE settings SET json='{}'");
  Result<Settings> unreadable = get_settings(state());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.message().rfind("设置格式有误：", 0), 0u) << unreadable.message();

  poison_store();
  EXPECT_EQ(get_settings(state()).message(), "本地数据库暂时不可用。");
  EXPECT_EQ(save_settings(state(), s).message(), "本地数据库暂时不可用。");
  s.theme = "x";
  // Validation runs before the store lock, so a bad theme is still named as such.
  EXPECT_EQ(save_settings(state(), s).message(), "不支持的主题设置。") << "checks come before the lock";
}

}  // namespace
}  // namespace quorvane
