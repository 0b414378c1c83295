// The shell's own commands ("plugin:…") and the list of those the page may call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.h"
#include "records/result.h"

namespace quorvane {

// Whether `key` names one of the shell's own commands rather than a system command.
bool is_shell_command(std::string_view key);

// Succeeds when an entry allows `key` for the window `window` and the calling content; otherwise
// "Command {key} not allowed by ACL", the key as sent.
Status check_shell_command(const std::vector<PermissionEntry>& allowed, std::string_view key,
                           std::string_view window, ContentKind content);

}  // namespace quorvane
