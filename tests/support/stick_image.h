// A stick of each kind users plug in, formatted in an image file once and then plugged in and
// ejected as often as a test likes: through a loop device for the kernel's own drivers, through
// its FUSE driver for the others, as a desktop mounts it.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/disk_image.h"

namespace quorvane::testing {

using StickKind = FileSystem;
inline constexpr StickKind kStickKinds[] = {StickKind::kExt4,  StickKind::kBtrfs, StickKind::kXfs,
                                            StickKind::kExfat, StickKind::kFat32, StickKind::kNtfs};

// "ext4", "btrfs", "xfs", "exFAT", "FAT32" or "NTFS".
const char* stick_kind_name(StickKind kind);

class StickImage {
 public:
  // A freshly formatted image inside `image_folder`; ready() is false, and reason() says why, when
  // it cannot be had here (not root, a tool or driver missing).
  StickImage(StickKind kind, const std::string& image_folder);
  // Ejected, if plugged in.
  ~StickImage();
  StickImage(const StickImage&) = delete;
  StickImage& operator=(const StickImage&) = delete;

  bool ready() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }

  // Mounts the stick on `mount_point` (made when missing); empty on success, else why not.
  std::string plug_in(const std::string& mount_point);
  // Unmounts it (never lazily) and waits until its driver has ended, so that its device number is
  // free for the next disk.
  void eject();
  bool plugged_in() const { return mount_.mounted(); }

 private:
  StickKind kind_;
  std::string image_;
  std::string reason_;
  ImageMount mount_;
};

// A loop device held over a small image for the life of this object: the lowest free number is
// taken, as by a stick plugged in meanwhile.
class LoopFiller {
 public:
  explicit LoopFiller(const std::string& image_folder);
  ~LoopFiller();
  LoopFiller(const LoopFiller&) = delete;
  LoopFiller& operator=(const LoopFiller&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace quorvane::testing
