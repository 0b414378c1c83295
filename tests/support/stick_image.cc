#include "support/stick_image.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/errno_text.h"
#include "platform/random_bytes.h"
#include "support/disk_tools.h"

namespace quorvane::testing {
namespace {

struct KindTools {
  const char* name;
  const char* mkfs;
  const char* package;
  std::vector<std::string> mkfs_args;
  std::uint64_t size;
  const char* kernel_type;  // mounted by the kernel through a loop device; null: by `driver`
  const char* driver;
  const char* driver_package;
  bool driver_needs_loop;
  const char* driver_options;
};

const KindTools& tools_of(StickKind kind) {
  static const KindTools ext4{"ext4", "mkfs.ext4", "e2fsprogs", {"-F", "-q"}, 32u << 20, "ext4", "", "", false, ""};
  static const KindTools btrfs{"btrfs", "mkfs.btrfs", "btrfs-progs", {"-f", "-q"}, 128u << 20, "btrfs", "", "", false, ""};
  // The smallest disk its tools will format.
  static const KindTools xfs{"xfs", "mkfs.xfs", "xfsprogs", {"-f", "-q"}, 320u << 20, "xfs", "", "", false, ""};
  static const KindTools exfat{"exFAT", "mkfs.exfat", "exfatprogs", {}, 32u << 20, nullptr, "mount.exfat-fuse",
                               "exfat-fuse", true, ""};
  static const KindTools fat32{"FAT32", "mkfs.vfat", "dosfstools", {"-F", "32"}, 64u << 20, nullptr, "fusefat",
                               "fusefat", false, "rw+,allow_other"};
  static const KindTools ntfs{"NTFS", "mkfs.ntfs", "ntfs-3g", {"-F", "-Q"}, 32u << 20, nullptr, "ntfs-3g", "ntfs-3g",
                              false, ""};
  switch (kind) {
    case StickKind::kExt4: return ext4;
    case StickKind::kBtrfs: return btrfs;
    case StickKind::kXfs: return xfs;
    case StickKind::kExfat: return exfat;
    case StickKind::kFat32: return fat32;
    case StickKind::kNtfs: break;
  }
  return ntfs;
}

std::string make_image(const std::string& folder, const char* prefix, std::uint64_t size, std::string& reason) {
  std::string image = folder + "/" + prefix + "-XXXXXX.img";
  const int fd = ::mkstemps(image.data(), 4);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    reason = "cannot make an image in " + folder + ": " + errno_text(errno);
    if (fd >= 0) ::close(fd);
    return {};
  }
  ::close(fd);
  return image;
}

// Writes a random volume serial into the NTFS image's boot sector.
std::string new_ntfs_serial(const std::string& image) {
  constexpr off_t kSerialOffset = 0x48;
  unsigned char serial[8];
  fill_random(serial, sizeof serial);
  const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::pwrite(fd, serial, sizeof serial, kSerialOffset) == sizeof serial;
  const int code = errno;
  if (fd >= 0) ::close(fd);
  return written ? std::string() : "cannot give " + image + " a serial: " + errno_text(code);
}

}  // namespace

const char* stick_kind_name(StickKind kind) { return tools_of(kind).name; }

StickImage::StickImage(StickKind kind, const std::string& image_folder) : kind_(kind) {
  const KindTools& tools = tools_of(kind);
  if (::geteuid() != 0) {
    reason_ = std::string("plugging in a ") + tools.name + " stick needs root";
    return;
  }
  const std::string mkfs = find_program(tools.mkfs);
  if (mkfs.empty()) {
    reason_ = std::string(tools.mkfs) + " is not installed (Debian package " + tools.package + ")";
    return;
  }
  if (tools.kernel_type == nullptr) {
    if (find_program(tools.driver).empty()) {
      reason_ = std::string(tools.driver) + " is not installed (Debian package " + tools.driver_package + ")";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      reason_ = "no /dev/fuse here: " + errno_text(errno);
      return;
    }
  }
  image_ = make_image(image_folder, tools.name, tools.size, reason_);
  if (image_.empty()) return;
  std::vector<std::string> format{mkfs};
  format.insert(format.end(), tools.mkfs_args.begin(), tools.mkfs_args.end());
  format.push_back(image_);
  reason_ = run_program(format, image_ + ".log");
  // Its tools draw the serial from the clock, so two formatted in one second would be one disk.
  if (reason_.empty() && kind == StickKind::kNtfs) reason_ = new_ntfs_serial(image_);
}

StickImage::~StickImage() { eject(); }

std::string StickImage::plug_in(const std::string& mount_point) {
  if (!ready()) return reason_;
  if (plugged_in()) return "already plugged in";
  const KindTools& tools = tools_of(kind_);
  std::filesystem::create_directories(mount_point);
  std::string source = image_, reason;
  int loop = -1;
  if (tools.kernel_type != nullptr || tools.driver_needs_loop) {
    loop = attach_loop(image_, source, reason);
    if (loop < 0) return reason;
  }
  if (tools.kernel_type != nullptr) {
    const int mounted = ::mount(source.c_str(), mount_point.c_str(), tools.kernel_type, 0, nullptr);
    const int code = errno;
    ::close(loop);  // the mount holds the device now, and frees it when it ends
    if (mounted != 0) return std::string("mounting the ") + tools.name + " image failed here: " + errno_text(code);
    mount_point_ = mount_point;
    return {};
  }
  std::vector<std::string> command{find_program(tools.driver)};
  if (*tools.driver_options != '\0') command.insert(command.end(), {"-o", tools.driver_options});
  command.insert(command.end(), {source, mount_point});
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) {
    if (loop >= 0) ::close(loop);
    return "pipe failed: " + errno_text(errno);
  }
  const std::string failed = run_program(command, image_ + ".log", alive[1]);
  ::close(alive[1]);
  if (loop >= 0) ::close(loop);
  if (!failed.empty()) {
    ::close(alive[0]);
    return failed;
  }
  driver_alive_ = alive[0];
  mount_point_ = mount_point;
  return {};
}

void StickImage::eject() {
  if (!plugged_in()) return;
  int tries = 0;
  while (::umount2(mount_point_.c_str(), 0) != 0 && errno == EBUSY && ++tries < 100) ::usleep(20'000);
  // Still busy: detached all the same, so that no test leaves a disk behind.
  if (tries == 100) ::umount2(mount_point_.c_str(), MNT_DETACH);
  if (driver_alive_ >= 0) {
    struct pollfd hang_up {driver_alive_, POLLIN, 0};
    for (int waited = 0; waited < 100 && ::poll(&hang_up, 1, 100) == 0; ++waited) {
    }
    ::close(driver_alive_);
    driver_alive_ = -1;
  }
  mount_point_.clear();
}

LoopFiller::LoopFiller(const std::string& image_folder) {
  std::string reason;
  const std::string image = make_image(image_folder, "filler", 1u << 20, reason);
  std::string device;
  if (!image.empty()) fd_ = attach_loop(image, device, reason);
}

LoopFiller::~LoopFiller() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvane::testing
