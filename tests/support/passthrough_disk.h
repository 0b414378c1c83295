// A user-space disk over a folder of the test's own disk, served by our own driver
// (passthrough_driver.cc) through the high-level FUSE library, for the moves on disks whose file
// numbers that library makes up.
#pragma once

#include <string>

#include "support/disk_image.h"

namespace quorvane::testing {

// Who numbers the disk's files: the library (a second name made by a link gets a number of its
// own, and a file may get another one once nothing holds it), or the driver, with the numbers of
// the folder it keeps them in.
enum class Numbers { kLibrarys, kDriversOwn };

struct PassthroughTerms {
  Numbers numbers = Numbers::kLibrarys;
  bool noreplace = false;  // its rename takes RENAME_NOREPLACE; else any rename with flags is refused
};

// The folder `folder` (made when missing) served on `mount_path` (made when missing) for the life
// of this object; when it cannot be had (not root, no /dev/fuse, the driver not built), mounted() is
// false and reason() says why. If this process dies first, a watching child detaches the mount.
class PassthroughDisk {
 public:
  PassthroughDisk(const std::string& folder, const std::string& mount_path, PassthroughTerms terms = {});
  ~PassthroughDisk();
  PassthroughDisk(const PassthroughDisk&) = delete;
  PassthroughDisk& operator=(const PassthroughDisk&) = delete;

  bool mounted() const { return mount_.mounted(); }
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return mount_path_; }

 private:
  std::string mount_path_;
  std::string reason_;
  ImageMount mount_;
  MountWatcher watcher_;
};

}  // namespace quorvane::testing
