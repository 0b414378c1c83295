// Which file system a folder is on, in a form the journal keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane {

// A file system as read from one of its folders: its device, and the mounting it was reached
// through where the system says.
struct DiskIdentity {
  unsigned major = 0;
  unsigned minor = 0;
  std::optional<std::uint64_t> mount_id;
};

// The file system of the open folder `fd` (statx, as moves_copy_between reads it); nothing when
// it cannot be read.
std::optional<DiskIdentity> disk_identity_of(int fd);

// The journal's text of an identity: "major:minor", then "@" and the mount id when known
// ("8:17@412", "0:52").
std::string disk_identity_text(const DiskIdentity& disk);

// The identity a journal text gives; nothing for none, or for a text not of that form.
std::optional<DiskIdentity> parse_disk_identity(const std::optional<std::string>& text);

// True when `now` is the file system `recorded` names: the same device. The mount id is not
// compared: it names one mounting, and a disk plugged in again, or any restart, gets a new one.
bool same_disk(const DiskIdentity& recorded, const DiskIdentity& now);

}  // namespace quorvane
