#include "platform/disk_identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>

namespace quorvane {

std::optional<DiskIdentity> disk_identity_of(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0) return std::nullopt;
  DiskIdentity disk{st.stx_dev_major, st.stx_dev_minor, std::nullopt};
  if ((st.stx_mask & STATX_MNT_ID) != 0) disk.mount_id = st.stx_mnt_id;
  return disk;
}

std::string disk_identity_text(const DiskIdentity& disk) {
  char text[64];
  if (disk.mount_id) {
    std::snprintf(text, sizeof text, "%u:%u@%" PRIu64, disk.major, disk.minor, *disk.mount_id);
  } else {
    std::snprintf(text, sizeof text, "%u:%u", disk.major, disk.minor);
  }
  return text;
}

std::optional<DiskIdentity> parse_disk_identity(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  DiskIdentity disk;
  std::uint64_t mount_id = 0;
  int used = 0;
  // Digits only: sscanf alone would take a sign or spaces.
  for (char c : *text) {
    if ((c < '0' || c > '9') && c != ':' && c != '@') return std::nullopt;
  }
  if (std::sscanf(text->c_str(), "%u:%u@%" SCNu64 "%n", &disk.major, &disk.minor, &mount_id, &used) == 3 &&
      static_cast<std::size_t>(used) == text->size()) {
    disk.mount_id = mount_id;
    return disk;
  }
  used = 0;
  if (std::sscanf(text->c_str(), "%u:%u%n", &disk.major, &disk.minor, &used) == 2 &&
      static_cast<std::size_t>(used) == text->size()) {
    return disk;
  }
  return std::nullopt;
}

bool same_disk(const DiskIdentity& recorded, const DiskIdentity& now) {
  return recorded.major == now.major && recorded.minor == now.minor;
}

}  // namespace quorvane
