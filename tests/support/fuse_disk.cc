#include "support/fuse_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/errno_text.h"
#include "support/disk_tools.h"

namespace quorvane::testing {
namespace {

// What each kind needs: how its image is formatted and which driver mounts it, with the Debian
// package of each program for the reason when one is missing.
struct KindTools {
  const char* name;
  const char* image_prefix;
  const char* mkfs;
  const char* mkfs_package;
  std::vector<std::string> mkfs_args;
  const char* driver;
  const char* driver_package;
  const char* driver_options;  // always given, before the owner's
};

const KindTools& tools_of(DiskKind kind) {
  // fusefat mounts read-only without rw+, and reaches no other user without allow_other (the
  // other two drivers add it themselves).
  static const KindTools exfat{"exFAT", "exfat", "mkfs.exfat", "exfatprogs", {}, "mount.exfat-fuse", "exfat-fuse", ""};
  static const KindTools fat32{"FAT32", "fat32", "mkfs.vfat", "dosfstools", {"-F", "32"}, "fusefat", "fusefat",
                               "rw+,allow_other"};
  static const KindTools ntfs{"NTFS", "ntfs", "mkfs.ntfs", "ntfs-3g", {"-F", "-Q"}, "ntfs-3g", "ntfs-3g", ""};
  switch (kind) {
    case DiskKind::kExfat: return exfat;
    case DiskKind::kFat32: return fat32;
    case DiskKind::kNtfs: break;
  }
  return ntfs;
}


// Whether a FUSE file system (alive or with its driver gone) is mounted right on `path`.
bool fuse_mounted_on(const std::string& path) {
  struct stat here, parent;
  if (::stat(path.c_str(), &here) != 0) return errno == ENOTCONN;
  if (::stat((path + "/..").c_str(), &parent) != 0 || here.st_dev == parent.st_dev) return false;
  struct statfs fs;
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == FUSE_SUPER_MAGIC;
}


std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 0777));
  return text;
}

}  // namespace

const char* disk_kind_name(DiskKind kind) { return tools_of(kind).name; }

FuseDisk::FuseDisk(DiskKind kind, const std::string& image_folder, const std::string& mount_path,
                   std::optional<DiskOwner> owner, std::uint64_t size)
    : mount_path_(mount_path) {
  const KindTools& tools = tools_of(kind);
  const std::string mkfs = find_program(tools.mkfs);
  const std::string driver = find_program(tools.driver);
  if (::geteuid() != 0) {
    reason_ = std::string("mounting the ") + tools.name + " disk through FUSE needs root";
    return;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    reason_ = "no /dev/fuse here: " + errno_text(errno);
    return;
  }
  if (mkfs.empty() || driver.empty()) {
    const bool no_mkfs = mkfs.empty();
    reason_ = std::string(no_mkfs ? tools.mkfs : tools.driver) + " is not installed (Debian package " +
              (no_mkfs ? tools.mkfs_package : tools.driver_package) + ")";
    return;
  }

  for (int i = 0; i < 8 && fuse_mounted_on(mount_path_); ++i) ::umount2(mount_path_.c_str(), MNT_DETACH);
  if (::mkdir(mount_path_.c_str(), 0755) != 0 && errno != EEXIST) {
    reason_ = "cannot make " + mount_path_ + ": " + errno_text(errno);
    return;
  }
  std::string pattern = image_folder + "/" + tools.image_prefix + "-XXXXXX.img";
  const int image_fd = ::mkstemps(pattern.data(), 4);
  if (image_fd < 0 || ::ftruncate(image_fd, static_cast<off_t>(size)) != 0) {
    reason_ = "cannot make an image in " + image_folder + ": " + errno_text(errno);
    if (image_fd >= 0) ::close(image_fd);
    return;
  }
  ::close(image_fd);
  image_ = pattern;
  const std::string log = image_ + ".log";
  std::vector<std::string> format{mkfs};
  format.insert(format.end(), tools.mkfs_args.begin(), tools.mkfs_args.end());
  format.push_back(image_);
  if (std::string failed = run_program(format, log); !failed.empty()) {
    reason_ = failed;
    return;
  }

  std::string source = image_;
  int loop_fd = -1;
  if (kind == DiskKind::kExfat) {  // exfat-fuse mounts block devices only
    loop_fd = attach_loop(image_, source, reason_);
    if (loop_fd < 0) return;
    loop_device_ = source;
  }
  std::string options = tools.driver_options;
  if (owner) {
    options += std::string(options.empty() ? "" : ",") + "uid=" + std::to_string(owner->uid) +
               ",gid=" + std::to_string(owner->gid);
    if (owner->umask) options += ",umask=" + octal(*owner->umask);
  }
  std::vector<std::string> command{driver};
  if (!options.empty()) command.insert(command.end(), {"-o", options});
  command.insert(command.end(), {source, mount_path_});

  // The driver goes on in the background holding the write end; its hang-up says it ended.
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) {
    reason_ = "pipe failed: " + errno_text(errno);
    if (loop_fd >= 0) ::close(loop_fd);
    return;
  }
  const std::string failed = run_program(command, log, alive[1]);
  ::close(alive[1]);
  driver_alive_ = alive[0];
  if (loop_fd >= 0) ::close(loop_fd);  // the driver holds the device now, if it mounted
  if (!failed.empty()) {
    reason_ = failed;
    return;
  }
  if (!fuse_mounted_on(mount_path_)) {
    reason_ = std::string(tools.driver) + " ended but nothing is mounted on " + mount_path_;
    return;
  }
  mounted_ = true;

  // The watcher keeps only its line open, so it holds no file of the disk busy, and ignores the
  // signals a terminal sends to the whole group, so it outlives the test it watches.
  int line[2];
  if (::pipe2(line, O_CLOEXEC) != 0) return;
  const std::string watched = mount_path_;
  watcher_ = ::fork();
  if (watcher_ == 0) {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    if (line[0] > 0) ::close_range(0, static_cast<unsigned>(line[0]) - 1, 0);
    ::close_range(static_cast<unsigned>(line[0]) + 1, ~0u, 0);
    char byte = 0;
    ssize_t got;
    while ((got = ::read(line[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) ::umount2(watched.c_str(), MNT_DETACH);
    ::_exit(0);
  }
  ::close(line[0]);
  if (watcher_ > 0) {
    watcher_line_ = line[1];
  } else {
    ::close(line[1]);
  }
}

FuseDisk::~FuseDisk() {
  if (mounted_ && ::umount2(mount_path_.c_str(), 0) != 0) {
    ::umount2(mount_path_.c_str(), MNT_DETACH);  // busy: the driver ends once its last file closes
  }
  if (driver_alive_ >= 0) {
    struct pollfd hang_up {driver_alive_, POLLIN, 0};
    for (int waited = 0; mounted_ && waited < 100 && ::poll(&hang_up, 1, 100) == 0; ++waited) {
    }
    ::close(driver_alive_);
  }
  // The kernel frees the loop device as the driver's last descriptor closes, just after the pipe's.
  const std::string bound = "/sys/block/" + loop_device_.substr(loop_device_.find_last_of('/') + 1) + "/loop";
  for (int waited = 0; mounted_ && !loop_device_.empty() && waited < 100 && ::access(bound.c_str(), F_OK) == 0;
       ++waited) {
    ::usleep(10'000);
  }
  if (watcher_ > 0) {
    (void)!::write(watcher_line_, "q", 1);
    ::close(watcher_line_);
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace quorvane::testing
