// Where a set-aside source stands once the user moved the folder it was set aside in: renamed
// or moved within the workspace, or put into the disk's trash.
#pragma once

#include <optional>
#include <string>

#include "platform/entry_ledger.h"
#include "platform/unique_fd.h"

namespace quorvane {

struct WorkspaceRoot;

struct FoundAside {
  UniqueFd dir;        // its folder, opened
  std::string folder;  // that folder's path
};

// Looks for the regular file `name` that `entry` recognises (with `by_name` told by the disk it is
// found on) beneath the workspace's folder and in the trash of the disk `gone_folder` lay on
// (".Trash-UID" or ".Trash/UID" at the disk's top, the user's own trash on its disk), never
// following a link; nothing when it is in none of them.
std::optional<FoundAside> find_moved_aside(const WorkspaceRoot& root, const std::string& gone_folder,
                                           const std::string& name, const OwnEntry& entry);

}  // namespace quorvane
