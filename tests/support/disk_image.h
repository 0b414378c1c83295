// The ground under the disks the tests make in image files: each file system's format and driver,
// the image made and formatted, mounted by the kernel through a loop device or by a FUSE driver
// that goes on in the background, a watcher that detaches it should the test die, the unmount.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::testing {

enum class FileSystem { kExt4, kBtrfs, kXfs, kExfat, kFat32, kNtfs };

// How a disk of one file system is formatted and mounted, with the Debian package of each program
// for the reason when one is missing.
struct DiskFormat {
  const char* name;  // "ext4", "btrfs", "xfs", "exFAT", "FAT32" or "NTFS"
  const char* mkfs;
  const char* mkfs_package;
  std::vector<std::string> mkfs_args;  // before the image's path
  std::uint64_t small_size;            // a small disk its tools format (xfs takes no less)
  const char* kernel_type;             // mounted by the kernel through a loop device; null: by `driver`
  const char* driver;
  const char* driver_package;
  bool driver_needs_loop;      // its driver mounts block devices only
  const char* driver_options;  // always given, before any others
};

const DiskFormat& format_of(FileSystem file_system);

// Why a disk of `format` cannot be made and mounted here (one of its programs missing; for a FUSE
// driver, no /dev/fuse), or empty when it can. Whether it needs root is each fixture's to say.
std::string missing_for(const DiskFormat& format);

// `path` made as a folder for a mount when missing; empty, else why not.
std::string make_mount_folder(const std::string& path);

// A new image file of `size` zero bytes in `folder`, named after `prefix`; its path, or empty with
// why in `reason`.
std::string make_image(const std::string& folder, const std::string& prefix, std::uint64_t size, std::string& reason);

// A new image of `size` bytes in `folder` formatted as `format`, with `extra_args` after the
// format's own; its tools write to the image's path + ".log". Its path, or empty with why in
// `reason`.
std::string make_disk_image(const DiskFormat& format, const std::string& folder, std::uint64_t size,
                            std::string& reason, const std::vector<std::string>& extra_args = {});

// Whether a FUSE file system (alive or with its driver gone) is mounted right on `path`.
bool fuse_mounted_on(const std::string& path);

// An image mounted on a folder: by the kernel through a loop device, or by the format's FUSE driver,
// which goes on in the background holding the only write end of a pipe, whose hang-up says it ended.
// The destructor unmounts it as unmount(WhenBusy::kDetach) does.
class ImageMount {
 public:
  enum class WhenBusy { kDetach, kRetry };

  ImageMount() = default;
  ~ImageMount() { unmount(WhenBusy::kDetach); }
  ImageMount(const ImageMount&) = delete;
  ImageMount& operator=(const ImageMount&) = delete;

  // Mounts `image` of `format` on the folder `mount_point`; a FUSE driver gets `options` after the
  // format's own and writes to the image's path + ".log". A driver that ends with nothing mounted
  // has failed. Empty on success, else why not.
  std::string mount(const DiskFormat& format, const std::string& image, const std::string& mount_point,
                    const std::string& options = "");
  bool mounted() const { return !mount_point_.empty(); }
  // The loop device the kernel mounted it from; 0 for a FUSE driver's mount.
  dev_t device() const { return device_; }
  // Unmounts it and waits until its FUSE driver has ended and the loop device that driver held is
  // free, so that their numbers are free for the next disk. While it is busy it is detached at once
  // (kDetach), or after two seconds of tries (kRetry) and only when still busy. Does nothing when
  // it is not mounted.
  void unmount(WhenBusy when_busy);

 private:
  std::string mount_point_;
  dev_t device_ = 0;
  std::string loop_device_;  // a FUSE driver's only
  int driver_alive_ = -1;    // a FUSE driver's only: the read end of the pipe
};

// A child that, should this process die before stop(), detaches the mount on `mount_point`; given a
// descriptor of the disk's top folder in `thaw_fd`, it thaws the disk first. It keeps only its line
// and that descriptor open, so it holds no file of the disk busy, and ignores the signals a
// terminal sends to the whole group, so it outlives the test it watches.
class MountWatcher {
 public:
  MountWatcher() = default;
  ~MountWatcher() { stop(); }
  MountWatcher(const MountWatcher&) = delete;
  MountWatcher& operator=(const MountWatcher&) = delete;

  void start(const std::string& mount_point, int thaw_fd = -1);
  // Tells it the mount is in good hands and waits until it has ended.
  void stop();

 private:
  pid_t pid_ = -1;
  int line_ = -1;  // closing it without a byte tells the watcher to detach
};

}  // namespace quorvane::testing
