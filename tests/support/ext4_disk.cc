#include "support/ext4_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane::testing {

Ext4Disk::Ext4Disk(const std::string& image_folder, const std::string& mount_path, std::uint64_t size)
    : mount_path_(mount_path) {
  const DiskFormat& ext4 = format_of(FileSystem::kExt4);
  if (::geteuid() != 0) {
    reason_ = "mounting an ext4 image through a loop device needs root";
    return;
  }
  if (reason_ = missing_for(ext4); !reason_.empty()) return;
  if (reason_ = make_mount_folder(mount_path_); !reason_.empty()) return;
  // Tables written now, not by a kernel thread in the background while a test freezes the disk.
  const std::string image =
      make_disk_image(ext4, image_folder, size, reason_, {"-E", "lazy_itable_init=0,lazy_journal_init=0"});
  if (image.empty()) return;
  if (reason_ = mount_.mount(ext4, image, mount_path_); !reason_.empty()) return;
  // Only this disk is ever frozen: its top folder must be on the loop device.
  top_ = ::open(mount_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat top {};
  if (top_ < 0 || ::fstat(top_, &top) != 0 || mount_.device() == 0 || top.st_dev != mount_.device()) {
    reason_ = "the mounted image is not where it was mounted";
    if (top_ >= 0) ::close(top_);
    top_ = -1;
    return;
  }
  watcher_.start(mount_path_, top_);
}

Ext4Disk::~Ext4Disk() {
  if (top_ >= 0) {
    (void)thaw();
    ::close(top_);
  }
  watcher_.stop();
  mount_.unmount(ImageMount::WhenBusy::kDetach);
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
