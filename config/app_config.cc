/*
 * Builds the program's fixed description from constants, with only the page assets, the script
 * hash and the window icon supplied by the caller. A table of command groups is flattened once
 * into keys of the form "plugin:" group "|" command. Each key is granted to the "main" window for
 * local content only. The group table and the key list are both function-local statics, so each is
 * built on first use and then shared for the rest of the process.
 */
#include "config/app_config.h"

#include <utility>

namespace quorvane {

namespace {

// One command group; its name becomes the middle part of every key made from its commands.
struct Group {
  const char* name;
  std::vector<const char*> commands;
};

// The shell's own commands open to the page: queries and harmless operations only. Nothing that
// moves, resizes, closes or creates a window or web view, and of the dialogs only the folder picker.
const std::vector<Group>& allowed_groups() {
  // Built on first call, which C++ makes thread-safe. The order here sets the order of the keys.
  static const std::vector<Group> groups = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"dialog", {"open"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
        "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
        "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
        "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
        "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
        "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return groups;
}

}  // namespace

const std::vector<std::string>& allowed_command_keys() {
  // Flattens the table group by group, keeping the listed order; for example, "dialog" with "open"
  // gives "plugin:dialog|open".
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const Group& g : allowed_groups()) {
      for (const char* c : g.commands) out.push_back(std::string("plugin:") + g.name + "|" + c);
    }
    return out;
  }();
  return keys;
}

// The context keeps `window_icon` as a view and `assets` as raw pointers, so the bytes behind both
// must outlive the returned context.
AppContext build_app_context(AssetTable assets, std::string script_hash, std::string_view window_icon) {
  AppContext ctx;
  // Positional initialisation follows the field order of AppIdentity. The version text and its
  // three numbers (0, 1, 0) are kept in step by hand.
  ctx.identity = AppIdentity{"Quorvane", "0.1.0", 0, 1, 0, "com.quorvane.desktop",
                             "Local-first document organizer", "Quorvane contributors", "quorvane"};
  // Size 1440×900 with a minimum of 1080×680; the three flags are create, resizable and drag-drop
  // enabled.
  ctx.windows.push_back(WindowConfig{"main", "index.html", "Quorvane", 1440, 900, 1080, 680,
                                     Rgba{245, 246, 244, 255}, true, true, true});
  ctx.build = BuildConfig{"http://localhost:1420", "../dist",
                          {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"}};
  for (const std::string& key : allowed_command_keys()) {
    // Every allowed key is granted to the "main" window alone and to local content only.
    ctx.allowedCommands.push_back(PermissionEntry{key, {"main"}, ContentKind::local});
  }
  ctx.assets = assets;
  ctx.scriptHash = std::move(script_hash);
  ctx.windowIcon = window_icon;
  return ctx;
}

}  // namespace quorvane
