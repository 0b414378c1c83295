// Whether the file systems a transaction's folders were on are still there: a disk unplugged
// leaves its empty mount folder (or no folder at all) on the disk beneath, where a file put back
// would be hidden once the disk returns.
#pragma once

#include <optional>
#include <string>

#include "database/journal.h"
#include "records/result.h"
#include "transactions/path_checks.h"

namespace quorvane {

// The journal's record of the file systems of an item's two folders (disk_identity_text); none in
// older stores, or where it could not be read.
struct ItemDisks {
  std::optional<std::string> old_folder;
  std::optional<std::string> new_folder;
};

// The records of the folders of a move from `old_path` to `new_path`: for each the file system it
// is on or, when it does not exist yet, the one of its nearest existing ancestor, where it will be
// made.
ItemDisks item_disks_of(const WorkspaceRoot& root, const std::string& old_path, const std::string& new_path);

// Before a move from `from` to `to` whose folders were recorded as `from_disk` and `to_disk`:
// "文件移动失败：原位置所在的磁盘未连接：{source folder}" or
// "文件移动失败：目标位置所在的磁盘未连接：{target folder}" when that folder (or, missing, its
// nearest existing ancestor) is on another file system now. A folder without a record, or whose
// file system cannot be read now, passes: the move's own checks and steps answer then.
Status check_move_disks(const WorkspaceRoot& root, const std::string& from, const std::optional<std::string>& from_disk,
                        const std::string& to, const std::optional<std::string>& to_disk);

// The same for the old folder, before the undo puts `item` back:
// "撤销暂停：原位置所在的磁盘未连接：{old folder}".
Status check_old_disk_present(const WorkspaceRoot& root, const TransactionItemRow& item);

}  // namespace quorvane
