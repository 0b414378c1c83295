#include "transactions/disk_presence.h"

#include <errno.h>

#include "platform/disk_identity.h"
#include "platform/folder_handles.h"

namespace quorvane {

namespace {

// The nearest folder of `folder` and its ancestors inside the root that exists, opened; not
// opened when one on the way cannot be read for another reason than its absence. `found` is
// its path.
UniqueFd nearest_folder(const WorkspaceRoot& root, std::string folder, std::string& found) {
  while (path_inside(root.path, folder)) {
    UniqueFd opened;
    const int code = open_folder_in(root, folder, opened);
    found = folder;
    if (code == 0) return opened;
    if (code != ENOENT) return {};
    folder = parent_path(folder);
  }
  return {};
}

std::optional<DiskIdentity> disk_beneath(const WorkspaceRoot& root, const std::string& folder) {
  std::string found;
  const UniqueFd opened = nearest_folder(root, folder, found);
  if (opened.get() < 0) return std::nullopt;
  return disk_identity_of(opened.get());
}

std::optional<std::string> disk_record_of(const WorkspaceRoot& root, const std::string& folder) {
  const std::optional<DiskIdentity> disk = disk_beneath(root, folder);
  if (!disk) return std::nullopt;
  return disk_identity_text(*disk);
}

// True when the open folder `fd` holds no entry: what a disk's mount folder is once it is out.
bool empty_folder(int fd) {
  std::vector<std::string> names;
  return list_folder(fd, names) == 0 && names.empty();
}

}  // namespace

ItemDisks item_disks_of(const WorkspaceRoot& root, const std::string& old_path, const std::string& new_path) {
  return {disk_record_of(root, parent_path(old_path)), disk_record_of(root, parent_path(new_path))};
}

DiskMatch folder_on_recorded_disk(const WorkspaceRoot& root, const std::string& folder,
                                  const std::optional<std::string>& recorded,
                                  const std::optional<std::string>& other_folder_record) {
  const std::optional<DiskIdentity> then = parse_disk_identity(recorded);
  if (!then) return DiskMatch::kSame;
  std::string found;
  const UniqueFd opened = nearest_folder(root, folder, found);
  if (opened.get() < 0) return DiskMatch::kSame;
  const std::optional<DiskIdentity> now = disk_identity_of(opened.get());
  // A recorded disk that cannot be read now cannot be told from another one.
  if (!now) return DiskMatch::kMissing;
  const DiskMatch match = match_disk(*then, *now);
  if (match != DiskMatch::kUnknown) return match;
  // An older record names the device alone, a number handed out again. A folder with something in
  // it, or one a disk is mounted on now, is taken as the disk being there; an empty one elsewhere
  // (just what a disk that is out leaves) only where the move stayed on one disk, both folders
  // recorded on one number and renumbered together.
  if (!empty_folder(opened.get()) || same_path(now->root, found)) return DiskMatch::kSame;
  const std::optional<DiskIdentity> other = parse_disk_identity(other_folder_record);
  return other && other->device_only && other->device == then->device ? DiskMatch::kSame : DiskMatch::kMissing;
}

Status check_move_disks(const WorkspaceRoot& root, const std::string& from, const std::optional<std::string>& from_disk,
                        const std::string& to, const std::optional<std::string>& to_disk) {
  const std::string from_folder = parent_path(from), to_folder = parent_path(to);
  if (folder_on_recorded_disk(root, from_folder, from_disk, to_disk) != DiskMatch::kSame) {
    return error("文件移动失败：原位置所在的磁盘未连接：" + from_folder);
  }
  if (folder_on_recorded_disk(root, to_folder, to_disk, from_disk) != DiskMatch::kSame) {
    return error("文件移动失败：目标位置所在的磁盘未连接：" + to_folder);
  }
  return ok_status();
}

Status check_old_disk_present(const WorkspaceRoot& root, const TransactionItemRow& item) {
  const std::string folder = parent_path(item.old_path);
  switch (folder_on_recorded_disk(root, folder, item.old_folder_disk, item.new_folder_disk)) {
    case DiskMatch::kMissing:
    case DiskMatch::kUnknown:
      return error("撤销暂停：原位置所在的磁盘未连接：" + folder);
    case DiskMatch::kOther:
      return error("撤销暂停：原位置现在是另一个磁盘：" + folder);
    case DiskMatch::kSame:
      break;
  }
  return ok_status();
}

}  // namespace quorvane
