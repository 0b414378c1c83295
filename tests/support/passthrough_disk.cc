/*
 * Mounts a folder through the test passthrough driver, whose path comes from a build-time macro;
 * without that macro the constructor only records why, so mounted() is false. Otherwise it checks
 * for root and /dev/fuse, detaches leftover FUSE mounts, makes both folders, then mounts and
 * starts the watcher.
 */
#include "support/passthrough_disk.h"

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errno_text.h"

namespace quorvane::testing {

PassthroughDisk::PassthroughDisk(const std::string& folder, const std::string& mount_path, PassthroughTerms terms)
    : mount_path_(mount_path) {
#ifndef QUORVANE_PASSTHROUGH_DRIVER
  (void)folder;
  (void)terms;
  reason_ = "the test disk's driver was not built: libfuse3-dev (Debian) is not installed";
#else
  if (::geteuid() != 0) {
    reason_ = "mounting the test disk through FUSE needs root";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = "no /dev/fuse here: " + errno_text(errno);
    return;
  }
  for (int i = 0; i < 8 && fuse_mounted_on(mount_path_); ++i) ::umount2(mount_path_.c_str(), MNT_DETACH);
  if (reason_ = make_mount_folder(folder); !reason_.empty()) return;
  if (reason_ = make_mount_folder(mount_path_); !reason_.empty()) return;
  std::string options;
  // The terms become the driver's own -o options: both set gives "own_numbers,noreplace", only
  // noreplace gives "noreplace", and neither gives an empty string.
  if (terms.numbers == Numbers::kDriversOwn) options = "own_numbers";
  if (terms.noreplace) options += std::string(options.empty() ? "" : ",") + "noreplace";
  DiskFormat format{};
  format.name = "passthrough";
  format.driver = QUORVANE_PASSTHROUGH_DRIVER;
  format.driver_package = "libfuse3-dev";
  format.driver_options = "";
  // The folder itself stands where an image goes for other disks.
  if (reason_ = mount_.mount(format, folder, mount_path_, options); !reason_.empty()) return;
  watcher_.start(mount_path_);
#endif
}

PassthroughDisk::~PassthroughDisk() {
  mount_.unmount(ImageMount::WhenBusy::kDetach);
  watcher_.stop();
}

}  // namespace quorvane::testing
