/*
 * Recognises shell commands by their prefix and checks them against the permission entries for a
 * window and a content kind.
 */
#include "shell/permissions.h"

#include <algorithm>

namespace quorvane {

bool is_shell_command(std::string_view key) { return key.substr(0, 7) == "plugin:"; }

Status check_shell_command(const std::vector<PermissionEntry>& allowed, std::string_view key,
                           std::string_view window, ContentKind content) {
  for (const PermissionEntry& e : allowed) {
    if (e.key != key || e.content != content) continue;
    // One entry matching key, content and window is enough; entries that list only other windows
    // are passed over.
    if (std::find(e.windows.begin(), e.windows.end(), window) != e.windows.end()) return ok_status();
  }
  return error("Command " + std::string(key) + " not allowed by ACL");
}

}  // namespace quorvane
