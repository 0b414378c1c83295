#include "support/ext4_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/errno_text.h"
#include "support/disk_tools.h"

namespace quorvane::testing {

Ext4Disk::Ext4Disk(const std::string& image_folder, const std::string& mount_path, std::uint64_t size)
    : mount_path_(mount_path) {
  if (::geteuid() != 0) {
    reason_ = "mounting an ext4 image through a loop device needs root";
    return;
  }
  const std::string mkfs = find_program("mkfs.ext4");
  if (mkfs.empty()) {
    reason_ = "mkfs.ext4 is not installed (Debian package e2fsprogs)";
    return;
  }
  if (::mkdir(mount_path_.c_str(), 0755) != 0 && errno != EEXIST) {
    reason_ = "cannot make " + mount_path_ + ": " + errno_text(errno);
    return;
  }
  std::string image = image_folder + "/ext4-XXXXXX.img";
  const int image_fd = ::mkstemps(image.data(), 4);
  if (image_fd < 0 || ::ftruncate(image_fd, static_cast<off_t>(size)) != 0) {
    reason_ = "cannot make an image in " + image_folder + ": " + errno_text(errno);
    if (image_fd >= 0) ::close(image_fd);
    return;
  }
  ::close(image_fd);
  // Tables written now, not by a kernel thread in the background while a test freezes the disk.
  if (std::string failed = run_program(
          {mkfs, "-F", "-q", "-E", "lazy_itable_init=0,lazy_journal_init=0", image}, image + ".log");
      !failed.empty()) {
    reason_ = failed;
    return;
  }
  std::string device;
  const int loop = attach_loop(image, device, reason_);
  if (loop < 0) return;
  struct stat block {};
  const bool is_block = ::fstat(loop, &block) == 0 && S_ISBLK(block.st_mode);
  const int mounted = ::mount(device.c_str(), mount_path_.c_str(), "ext4", 0, nullptr);
  const int code = errno;
  ::close(loop);  // the mount holds the device now, if it mounted
  if (mounted != 0) {
    reason_ = "mounting the ext4 image failed here: " + errno_text(code);
    return;
  }
  mounted_ = true;
  // Only this disk is ever frozen: its top folder must be on the loop device.
  top_ = ::open(mount_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat top {};
  if (top_ < 0 || ::fstat(top_, &top) != 0 || !is_block || top.st_dev != block.st_rdev) {
    reason_ = "the mounted image is not where it was mounted";
    if (top_ >= 0) ::close(top_);
    top_ = -1;
    return;
  }

  // The watcher keeps only its line and the top folder, and ignores the signals a terminal sends
  // to the whole group, so it outlives the test it watches.
  int line[2];
  if (::pipe2(line, O_CLOEXEC) != 0) return;
  const std::string watched = mount_path_;
  const int top_fd = top_;
  watcher_ = ::fork();
  if (watcher_ == 0) {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    const unsigned low = static_cast<unsigned>(std::min(line[0], top_fd));
    const unsigned high = static_cast<unsigned>(std::max(line[0], top_fd));
    if (low > 0) ::close_range(0, low - 1, 0);
    if (high > low + 1) ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0u, 0);
    char byte = 0;
    ssize_t got;
    while ((got = ::read(line[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) {
      (void)::ioctl(top_fd, FITHAW, 0);
      ::close(top_fd);
      ::umount2(watched.c_str(), MNT_DETACH);
    }
    ::_exit(0);
  }
  ::close(line[0]);
  if (watcher_ > 0) {
    watcher_line_ = line[1];
  } else {
    ::close(line[1]);
  }
}

Ext4Disk::~Ext4Disk() {
  if (top_ >= 0) {
    (void)thaw();
    ::close(top_);
  }
  if (watcher_ > 0) {
    (void)!::write(watcher_line_, "q", 1);
    ::close(watcher_line_);
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!mounted_) return;
  if (::umount2(mount_path_.c_str(), 0) != 0) ::umount2(mount_path_.c_str(), MNT_DETACH);
}

int Ext4Disk::freeze() const {
  if (top_ < 0) return EBADF;
  return ::ioctl(top_, FIFREEZE, 0) == 0 ? 0 : errno;
}

int Ext4Disk::thaw() const {
  if (top_ < 0) return EBADF;
  return ::ioctl(top_, FITHAW, 0) == 0 ? 0 : errno;
}

}  // namespace quorvane::testing
