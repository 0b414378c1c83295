// Disks of the kinds users plug in (exFAT, FAT32, NTFS), made in an image file and mounted
// through their FUSE drivers for one test, as a desktop mounts them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/disk_image.h"

namespace quorvane::testing {

enum class DiskKind { kExfat, kFat32, kNtfs };
inline constexpr DiskKind kDiskKinds[] = {DiskKind::kExfat, DiskKind::kFat32, DiskKind::kNtfs};

// "exFAT", "FAT32" or "NTFS".
const char* disk_kind_name(DiskKind kind);

// The owner options a desktop mounts a disk with for the user who plugged it in: every file shows
// this uid and gid, and the modes the umask leaves (none: the driver's own, 0777 on most).
struct DiskOwner {
  uid_t uid;
  gid_t gid;
  std::optional<mode_t> umask;
};

// A fresh disk of `kind` in a new image file of `size` bytes inside `image_folder`, mounted on
// `mount_path` (made when missing) for the life of this object; without `owner` the driver's own
// defaults as root. When it cannot be had, mounted() is false and reason() says why. A FUSE mount
// left on `mount_path` by an earlier run is detached first. The destructor unmounts and waits
// until the driver has ended; if this process dies first, a watching child detaches the mount.
// exFAT takes a free loop device over the image (its driver mounts block devices only), which the
// kernel frees when the driver ends.
class FuseDisk {
 public:
  FuseDisk(DiskKind kind, const std::string& image_folder, const std::string& mount_path,
           std::optional<DiskOwner> owner = std::nullopt, std::uint64_t size = 64u << 20);
  ~FuseDisk();
  FuseDisk(const FuseDisk&) = delete;
  FuseDisk& operator=(const FuseDisk&) = delete;

  bool mounted() const { return mount_.mounted(); }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return mount_path_; }
  const std::string& image() const { return image_; }

 private:
  std::string mount_path_;
  std::string image_;
  std::string reason_;
  ImageMount mount_;
  MountWatcher watcher_;
};

}  // namespace quorvane::testing
