/*
 * Creates file-system images for tests, formats them, and mounts them either through the kernel on
 * a loop device or through a FUSE driver. Each file system's fixed settings pick the path: a
 * kernel type means a kernel mount, otherwise a driver program is run and its survival is tracked
 * through a pipe. Unmounting waits for the driver to exit and the loop device to be freed, so the
 * next test finds nothing left. A forked watcher detaches the mount, and thaws a frozen file
 * system, if the test process dies without stopping it.
 */
#include "support/disk_image.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/errno_text.h"
#include "support/disk_tools.h"

namespace quorvane::testing {
namespace {

// Closes every descriptor but `a` and `b` (which may be -1).
void close_all_but(int a, int b) {
  // With b = -1 both bounds become a, so only a is kept; for a = 5, b = 9 the calls close 0–4, 6–8
  // and 10 upward.
  if (b < 0) b = a;
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  // A kept descriptor 0 leaves nothing below it, and low - 1 would wrap around.
  if (low > 0) ::close_range(0, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0u, 0);
}

}  // namespace

const DiskFormat& format_of(FileSystem file_system) {
  // The first three have a kernel type and are mounted by the kernel; the rest have none and go
  // through a FUSE driver, exFAT's on a loop device.
  static const DiskFormat ext4{"ext4", "mkfs.ext4", "e2fsprogs", {"-F", "-q"}, 32u << 20, "ext4", "", "", false, ""};
  static const DiskFormat btrfs{"btrfs", "mkfs.btrfs", "btrfs-progs", {"-f", "-q"}, 128u << 20, "btrfs", "", "", false,
                                ""};
  static const DiskFormat xfs{"xfs", "mkfs.xfs", "xfsprogs", {"-f", "-q"}, 320u << 20, "xfs", "", "", false, ""};
  static const DiskFormat exfat{"exFAT", "mkfs.exfat", "exfatprogs", {}, 32u << 20, nullptr, "mount.exfat-fuse",
                                "exfat-fuse", true, ""};
  // fusefat mounts read-only without rw+, and reaches no other user without allow_other (the
  // other two drivers add it themselves).
  static const DiskFormat fat32{"FAT32", "mkfs.vfat", "dosfstools", {"-F", "32"}, 64u << 20, nullptr, "fusefat",
                                "fusefat", false, "rw+,allow_other"};
  static const DiskFormat ntfs{"NTFS", "mkfs.ntfs", "ntfs-3g", {"-F", "-Q"}, 32u << 20, nullptr, "ntfs-3g", "ntfs-3g",
                               false, ""};
  switch (file_system) {
    case FileSystem::kExt4: return ext4;
    case FileSystem::kBtrfs: return btrfs;
    case FileSystem::kXfs: return xfs;
    case FileSystem::kExfat: return exfat;
    case FileSystem::kFat32: return fat32;
    // NTFS leaves the switch so that every path, including a value outside the enumeration,
    // returns a format.
    case FileSystem::kNtfs: break;
  }
  return ntfs;
}

std::string missing_for(const DiskFormat& format) {
  if (find_program(format.mkfs).empty()) {
    return std::string(format.mkfs) + " is not installed (Debian package " + format.mkfs_package + ")";
  }
  // Kernel-mounted formats need neither a driver nor /dev/fuse, so only their mkfs tool is
  // checked.
  if (format.kernel_type != nullptr) return {};
  if (find_program(format.driver).empty()) {
    return std::string(format.driver) + " is not installed (Debian package " + format.driver_package + ")";
  }
  // A FUSE driver must open /dev/fuse for reading and writing.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here: " + errno_text(errno);
  return {};
}

std::string make_mount_folder(const std::string& path) {
  // An existing folder counts as success, so a mount point can be reused.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return "cannot make " + path + ": " + errno_text(errno);
  return {};
}

std::string make_image(const std::string& folder, const std::string& prefix, std::uint64_t size, std::string& reason) {
  std::string image = folder + "/" + prefix + "-XXXXXX.img";
  // The suffix length 4 keeps ".img" after the six X's that mkstemps replaces.
  const int fd = ::mkstemps(image.data(), 4);
  // ftruncate gives the image its full size without writing its bytes.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    reason = "cannot make an image in " + folder + ": " + errno_text(errno);
    if (fd >= 0) ::close(fd);
    return {};
  }
  ::close(fd);
  return image;
}

std::string make_disk_image(const DiskFormat& format, const std::string& folder, std::uint64_t size,
                            std::string& reason, const std::vector<std::string>& extra_args) {
  const std::string image = make_image(folder, format.name, size, reason);
  if (image.empty()) return {};
  std::vector<std::string> command{find_program(format.mkfs)};
  command.insert(command.end(), format.mkfs_args.begin(), format.mkfs_args.end());
  command.insert(command.end(), extra_args.begin(), extra_args.end());
  command.push_back(image);
  // run_program's answer becomes the reason; only an empty answer returns the image path.
  reason = run_program(command, image + ".log");
  return reason.empty() ? image : std::string();
}

bool fuse_mounted_on(const std::string& path) {
  struct stat here, parent;
  // ENOTCONN is what stat gives on a FUSE mount whose driver has gone, so that counts as mounted.
  if (::stat(path.c_str(), &here) != 0) return errno == ENOTCONN;
  // A mount point lies on another device than its parent; the same device means nothing is mounted
  // there.
  if (::stat((path + "/..").c_str(), &parent) != 0 || here.st_dev == parent.st_dev) return false;
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
}

std::string ImageMount::mount(const DiskFormat& format, const std::string& image, const std::string& mount_point,
                              const std::string& options) {
  if (mounted()) return "already mounted";
  std::string source = image, reason;
  int loop = -1;
  // Only exFAT's driver also takes a loop device; the other FUSE drivers open the image file
  // itself.
  if (format.kernel_type != nullptr || format.driver_needs_loop) {
    loop = attach_loop(image, source, reason);
    if (loop < 0) return reason;
  }
  if (format.kernel_type != nullptr) {
    struct stat block {};
    // The device number is read while the loop descriptor is still open; it stays 0 when fstat
    // fails or it is no block device.
    const dev_t device = ::fstat(loop, &block) == 0 && S_ISBLK(block.st_mode) ? block.st_rdev : 0;
    const int mounted = ::mount(source.c_str(), mount_point.c_str(), format.kernel_type, 0, nullptr);
    // errno is saved at once, since the close below may change it.
    const int code = errno;
    ::close(loop);  // the mount holds the device now, and frees it when it ends
    if (mounted != 0) return std::string("mounting the ") + format.name + " image failed here: " + errno_text(code);
    device_ = device;
    mount_point_ = mount_point;
    return {};
  }

  std::string all_options = format.driver_options;
  // Example: fusefat's "rw+,allow_other" with options "uid=4242" becomes
  // "rw+,allow_other,uid=4242".
  if (!options.empty()) all_options += (all_options.empty() ? "" : ",") + options;
  std::vector<std::string> command{find_program(format.driver)};
  if (!all_options.empty()) command.insert(command.end(), {"-o", all_options});
  command.insert(command.end(), {source, mount_point});
  int alive[2];
  // The write end goes to run_program; once every process holding it has ended, the read end kept
  // in driver_alive_ reports hang-up, which unmount waits for.
  if (::pipe2(alive, O_CLOEXEC) != 0) {
    const int code = errno;
    if (loop >= 0) ::close(loop);
    return "pipe failed: " + errno_text(code);
  }
  std::string failed = run_program(command, image + ".log", alive[1]);
  ::close(alive[1]);
  if (loop >= 0) ::close(loop);  // the driver holds the device now, if it mounted
  // A driver may end with success yet mount nothing, so the mount point is checked as well.
  if (failed.empty() && !fuse_mounted_on(mount_point)) {
    failed = std::string(format.driver) + " ended but nothing is mounted on " + mount_point;
  }
  if (!failed.empty()) {
    ::close(alive[0]);
    return failed;
  }
  driver_alive_ = alive[0];
  if (loop >= 0) loop_device_ = source;
  mount_point_ = mount_point;
  return {};
}

void ImageMount::unmount(WhenBusy when_busy) {
  if (!mounted()) return;
  if (when_busy == WhenBusy::kRetry) {
    // Busy: up to 100 tries 20 ms apart, about 2 s in all, before the lazy detach below.
    int tries = 0;
    while (::umount2(mount_point_.c_str(), 0) != 0 && errno == EBUSY && ++tries < 100) ::usleep(20'000);
    // Still busy: detached all the same, so that no test leaves a disk behind.
    if (tries == 100) ::umount2(mount_point_.c_str(), MNT_DETACH);
  } else if (::umount2(mount_point_.c_str(), 0) != 0) {
    ::umount2(mount_point_.c_str(), MNT_DETACH);  // busy: a driver ends once its last file closes
  }
  // Up to 100 polls of 100 ms, about 10 s, for the read end to report hang-up as the driver exits.
  if (driver_alive_ >= 0) {
    struct pollfd hang_up {driver_alive_, POLLIN, 0};
    for (int waited = 0; waited < 100 && ::poll(&hang_up, 1, 100) == 0; ++waited) {
    }
    ::close(driver_alive_);
    driver_alive_ = -1;
  }
  // The kernel frees the loop device as the driver's last descriptor closes, just after the pipe's.
  if (!loop_device_.empty()) {
    // Example: "/dev/loop3" gives /sys/block/loop3/loop, which exists while the device is bound;
    // polled for up to 1 s.
    const std::string bound = "/sys/block/" + loop_device_.substr(loop_device_.find_last_of('/') + 1) + "/loop";
    for (int waited = 0; waited < 100 && ::access(bound.c_str(), F_OK) == 0; ++waited) ::usleep(10'000);
    loop_device_.clear();
  }
  mount_point_.clear();
  device_ = 0;
}

void MountWatcher::start(const std::string& mount_point, int thaw_fd) {
  // A watcher already running is not started again.
  if (pid_ > 0) return;
  int line[2];
  if (::pipe2(line, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    // Closing the inherited write end matters: otherwise the child would hold its own pipe open
    // and never see end-of-file.
    close_all_but(line[0], thaw_fd);
    char byte = 0;
    ssize_t got;
    while ((got = ::read(line[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    // One byte, as stop() writes, leaves the mount alone; end-of-file, seen when the parent dies
    // without stop(), thaws and detaches it.
    if (got != 1) {
      if (thaw_fd >= 0) {
        (void)::ioctl(thaw_fd, FITHAW, 0);
        ::close(thaw_fd);
      }
      ::umount2(mount_point.c_str(), MNT_DETACH);
    }
    ::_exit(0);
  }
  ::close(line[0]);
  // A failed fork leaves pid_ negative, so the write end is closed and stop() does nothing.
  if (pid_ > 0) {
    line_ = line[1];
  } else {
    ::close(line[1]);
  }
}

void MountWatcher::stop() {
  if (pid_ <= 0) return;
  (void)!::write(line_, "q", 1);
  ::close(line_);
  // Waits for the child so none is left behind, retrying when interrupted by a signal.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  line_ = -1;
}

}  // namespace quorvane::testing
