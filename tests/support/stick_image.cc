/*
 * Formats a stick image once and then mounts and unmounts it on demand. The constructor checks for
 * root and the needed tools, makes an image of the format's small size, and gives NTFS images a
 * random serial. plug_in refuses an image that is not ready or is already mounted, and eject
 * unmounts by retrying rather than detaching. LoopFiller attaches a 1 MiB image to a loop device
 * and keeps that descriptor open until it is destroyed; if any step fails, it holds nothing.
 */
#include "support/stick_image.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/errno_text.h"
#include "platform/random_bytes.h"
#include "support/disk_tools.h"

namespace quorvane::testing {
namespace {

// Writes a random volume serial into the NTFS image's boot sector.
std::string new_ntfs_serial(const std::string& image) {
  constexpr off_t kSerialOffset = 0x48;
  unsigned char serial[8];
  fill_random(serial, sizeof serial);
  const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::pwrite(fd, serial, sizeof serial, kSerialOffset) == sizeof serial;
  // errno is taken before close can change it, so a failed open reports its own code.
  const int code = errno;
  if (fd >= 0) ::close(fd);
  return written ? std::string() : "cannot give " + image + " a serial: " + errno_text(code);
}

}  // namespace

const char* stick_kind_name(StickKind kind) { return format_of(kind).name; }

StickImage::StickImage(StickKind kind, const std::string& image_folder) : kind_(kind) {
  const DiskFormat& format = format_of(kind);
  if (::geteuid() != 0) {
    reason_ = std::string("plugging in a ") + format.name + " stick needs root";
    return;
  }
  if (reason_ = missing_for(format); !reason_.empty()) return;
  image_ = make_disk_image(format, image_folder, format.small_size, reason_);
  // Its tools draw the serial from the clock, so two formatted in one second would be one disk.
  if (reason_.empty() && kind == StickKind::kNtfs) reason_ = new_ntfs_serial(image_);
}

StickImage::~StickImage() { eject(); }

std::string StickImage::plug_in(const std::string& mount_point) {
  if (!ready()) return reason_;
  if (plugged_in()) return "already plugged in";
  std::filesystem::create_directories(mount_point);
  return mount_.mount(format_of(kind_), image_, mount_point);
}

void StickImage::eject() { mount_.unmount(ImageMount::WhenBusy::kRetry); }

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
