// An ext4 disk made in an image file and mounted through a loop device for one test, which the test
// may freeze as a snapshot does.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/disk_image.h"

namespace quorvane::testing {

// A fresh ext4 disk in a new image file of `size` bytes inside `image_folder`, mounted on
// `mount_path` (made when missing) for the life of this object. When it cannot be had (not root,
// no loop device, no mkfs.ext4), mounted() is false and reason() says why. Should this process die
// while the disk is frozen, a watching child thaws it and detaches it. The destructor thaws it,
// lets go the files watched since their move off it, and unmounts it.
class Ext4Disk {
 public:
  Ext4Disk(const std::string& image_folder, const std::string& mount_path, std::uint64_t size = 32u << 20);
  ~Ext4Disk();
  Ext4Disk(const Ext4Disk&) = delete;
  Ext4Disk& operator=(const Ext4Disk&) = delete;

  bool mounted() const { return mount_.mounted(); }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return mount_path_; }
  // Freezes (FIFREEZE) or thaws (FITHAW) this disk and no other; 0 or the errno.
  int freeze() const;
  int thaw() const;

 private:
  std::string mount_path_;
  std::string reason_;
  ImageMount mount_;
  int top_ = -1;  // the mounted disk's top folder, which the freezes are asked of
  MountWatcher watcher_;
};

// This disk frozen for the life of this object, however the scope ends.
class FrozenDisk {
 public:
  explicit FrozenDisk(const Ext4Disk& disk) : disk_(disk), code_(disk.freeze()) {}
  ~FrozenDisk() {
    if (code_ == 0) disk_.thaw();
  }
  FrozenDisk(const FrozenDisk&) = delete;
  FrozenDisk& operator=(const FrozenDisk&) = delete;

  // 0 when the disk froze, else the errno.
  int code() const { return code_; }

 private:
  const Ext4Disk& disk_;
  int code_;
};

}  // namespace quorvane::testing
