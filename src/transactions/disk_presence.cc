#include "transactions/disk_presence.h"

#include <errno.h>

#include "platform/disk_identity.h"

namespace quorvane {

namespace {

// The file system of `folder`, or of its nearest existing ancestor inside the root; nothing when
// a folder on the way cannot be read for another reason than its absence.
std::optional<DiskIdentity> disk_beneath(const WorkspaceRoot& root, std::string folder) {
  while (path_inside(root.path, folder)) {
    UniqueFd opened;
    const int code = open_folder_in(root, folder, opened);
    if (code == 0) return disk_identity_of(opened.get());
    if (code != ENOENT) return std::nullopt;
    folder = parent_path(folder);
  }
  return std::nullopt;
}

// The identity text of the file system of `folder`, or of its nearest existing ancestor.
std::optional<std::string> disk_record_of(const WorkspaceRoot& root, const std::string& folder) {
  const std::optional<DiskIdentity> disk = disk_beneath(root, folder);
  if (!disk) return std::nullopt;
  return disk_identity_text(*disk);
}

// True when `folder`, or its nearest existing ancestor, is on the file system `recorded` names, or
// when that cannot be told.
bool on_recorded_disk(const WorkspaceRoot& root, const std::string& folder,
                      const std::optional<std::string>& recorded) {
  const std::optional<DiskIdentity> then = parse_disk_identity(recorded);
  if (!then) return true;
  const std::optional<DiskIdentity> now = disk_beneath(root, folder);
  return !now || same_disk(*then, *now);
}

}  // namespace

ItemDisks item_disks_of(const WorkspaceRoot& root, const std::string& old_path, const std::string& new_path) {
  return {disk_record_of(root, parent_path(old_path)), disk_record_of(root, parent_path(new_path))};
}

Status check_move_disks(const WorkspaceRoot& root, const std::string& from, const std::optional<std::string>& from_disk,
                        const std::string& to, const std::optional<std::string>& to_disk) {
  const std::string from_folder = parent_path(from), to_folder = parent_path(to);
  if (!on_recorded_disk(root, from_folder, from_disk)) return error("文件移动失败：原位置所在的磁盘未连接：" + from_folder);
  if (!on_recorded_disk(root, to_folder, to_disk)) return error("文件移动失败：目标位置所在的磁盘未连接：" + to_folder);
  return ok_status();
}

Status check_old_disk_present(const WorkspaceRoot& root, const TransactionItemRow& item) {
  const std::string folder = parent_path(item.old_path);
  if (!on_recorded_disk(root, folder, item.old_folder_disk)) return error("撤销暂停：原位置所在的磁盘未连接：" + folder);
  return ok_status();
}

}  // namespace quorvane
