// Whether the file systems a transaction's folders were on are still there: a disk unplugged
// leaves its empty mount folder (or no folder at all) on the disk beneath, where a file put back
// would be hidden once the disk returns.
#pragma once

#include <optional>
#include <string>

#include "database/journal.h"
#include "platform/disk_identity.h"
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

// Whether `folder` (or, missing, its nearest existing ancestor) is on the disk `recorded` names
// (disk_identity_text), as match_disk tells: kSame also without a record, or where no folder on
// the way can be opened (the move's own steps fail there too); kMissing where the disk there cannot
// be read now, or its recorded id cannot (see DiskIdentity::unreadable), so that it is never taken
// for the recorded one. An older record of a device number that differs now is decided by what
// stands there: a nearest folder with something in it is kSame, an empty one only where
// `other_folder_record` (the record of the move's other folder) names the same number.
DiskMatch folder_on_recorded_disk(const WorkspaceRoot& root, const std::string& folder,
                                  const std::optional<std::string>& recorded,
                                  const std::optional<std::string>& other_folder_record = std::nullopt);

// Before a move from `from` to `to` whose folders were recorded as `from_disk` and `to_disk`:
// "文件移动失败：原位置所在的磁盘未连接：{source folder}" or
// "文件移动失败：目标位置所在的磁盘未连接：{target folder}" when that folder (or, missing, its
// nearest existing ancestor) is not on its recorded disk now (folder_on_recorded_disk): missing,
// not to be told from another, or another disk in its place.
Status check_move_disks(const WorkspaceRoot& root, const std::string& from, const std::optional<std::string>& from_disk,
                        const std::string& to, const std::optional<std::string>& to_disk);

// The same for the old folder, before the undo puts `item` back:
// "撤销暂停：原位置所在的磁盘未连接：{old folder}" (also where its disk cannot be told now), or with
// another disk in its place "撤销暂停：原位置现在是另一个磁盘：{old folder}".
Status check_old_disk_present(const WorkspaceRoot& root, const TransactionItemRow& item);

}  // namespace quorvane
