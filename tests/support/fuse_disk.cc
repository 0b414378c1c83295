/*
 * Builds and mounts a throwaway exFAT, FAT32 or NTFS disk for one test. The constructor runs its
 * steps in order and stops at the first one that leaves reason_ non-empty, so mounted() then
 * reports false. A mount that succeeds is handed to the watcher, and the destructor detaches the
 * mount before it stops the watcher.
 */
#include "support/fuse_disk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

namespace quorvane::testing {
namespace {

const DiskFormat& format_of_kind(DiskKind kind) {
  switch (kind) {
    case DiskKind::kExfat: return format_of(FileSystem::kExfat);
    case DiskKind::kFat32: return format_of(FileSystem::kFat32);
    case DiskKind::kNtfs: break;
  }
  return format_of(FileSystem::kNtfs);
}

// The options that show every file as `owner`'s.
std::string owner_options(const DiskOwner& owner) {
  std::string options = "uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid);
  if (owner.umask) {
    char octal[8];
    // Only the permission bits are kept and printed as four octal digits, so a umask of 022 adds
    // ",umask=0022" after "uid=1000,gid=1000".
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(*owner.umask & 0777));
    options += std::string(",umask=") + octal;
  }
  return options;
}

}  // namespace

const char* disk_kind_name(DiskKind kind) { return format_of_kind(kind).name; }

FuseDisk::FuseDisk(DiskKind kind, const std::string& image_folder, const std::string& mount_path,
                   std::optional<DiskOwner> owner, std::uint64_t size)
    : mount_path_(mount_path) {
  const DiskFormat& format = format_of_kind(kind);
  if (::geteuid() != 0) {
    reason_ = std::string("mounting the ") + format.name + " disk through FUSE needs root";
    return;
  }
  if (reason_ = missing_for(format); !reason_.empty()) return;
  // Mounts stacked on the path by earlier runs are detached one per pass, for at most eight
  // passes.
  for (int i = 0; i < 8 && fuse_mounted_on(mount_path_); ++i) ::umount2(mount_path_.c_str(), MNT_DETACH);
  if (reason_ = make_mount_folder(mount_path_); !reason_.empty()) return;
  image_ = make_disk_image(format, image_folder, size, reason_);
  if (image_.empty()) return;
  if (reason_ = mount_.mount(format, image_, mount_path_, owner ? owner_options(*owner) : ""); !reason_.empty()) return;
  watcher_.start(mount_path_);
}

FuseDisk::~FuseDisk() {
  mount_.unmount(ImageMount::WhenBusy::kDetach);
  watcher_.stop();
}

}  // namespace quorvane::testing
