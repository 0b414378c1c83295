#include "platform/disk_identity.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace quorvane {

namespace {

// One line of the mount table, as far as an identity needs it.
struct MountLine {
  std::string root_in_disk;  // the disk's folder that is mounted ("/" for its top)
  std::string mount_point;
  std::string type;
  std::string source;
};

// The mount table's escapes ("\040" for a space, and so on) undone.
std::string unescaped(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The line of this process's mount table for mount `id`.
std::optional<MountLine> mount_line(std::uint64_t id) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  const std::string wanted = std::to_string(id);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string mount_id, parent, device, root, point;
    if (!(fields >> mount_id >> parent >> device >> root >> point) || mount_id != wanted) continue;
    // Optional fields until the lone "-", then the type and the source.
    std::string field;
    while (fields >> field && field != "-") {
    }
    MountLine found;
    if (!(fields >> found.type)) return std::nullopt;
    fields >> found.source;
    found.root_in_disk = unescaped(root);
    found.mount_point = unescaped(point);
    found.source = unescaped(found.source);
    return found;
  }
  return std::nullopt;
}

// Disks whose file-system id the system derives from their UUID (and, on btrfs, the subvolume):
// elsewhere it is the device number, reused like any other.
bool fsid_from_uuid(const std::string& type) { return type == "ext2" || type == "ext3" || type == "ext4" || type == "btrfs"; }

std::string fsid_of(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return {};
  unsigned words[2];
  static_assert(sizeof words == sizeof fs.f_fsid);
  std::memcpy(words, &fs.f_fsid, sizeof words);
  if (words[0] == 0 && words[1] == 0) return {};
  char text[40];
  std::snprintf(text, sizeof text, "fsid-%08x%08x", words[0], words[1]);
  return text;
}

// The UUID the superblock of `source` (a device or an image file) holds.
std::string probed_uuid(const std::string& source) {
  blkid_probe probe = blkid_new_probe_from_filename(source.c_str());
  if (probe == nullptr) return {};
  std::string uuid;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  std::size_t length = 0;
  if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 &&
      value != nullptr) {
    uuid.assign(value, ::strnlen(value, length));
  }
  blkid_free_probe(probe);
  return uuid;
}

// The UUID the device manager has named the block device `device` by; readable by every user,
// where the device itself is not.
std::string listed_uuid(dev_t device) {
  DIR* listed = ::opendir("/dev/disk/by-uuid");
  if (listed == nullptr) return {};
  std::string uuid;
  while (const dirent* entry = ::readdir(listed)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (name == "." || name == ".." || ::stat(("/dev/disk/by-uuid/" + name).c_str(), &st) != 0) continue;
    if (S_ISBLK(st.st_mode) && st.st_rdev == device) {
      uuid = name;
      break;
    }
  }
  ::closedir(listed);
  return uuid;
}

// The UUID of the disk a mount is served from, a block device or an image file.
std::string source_uuid(const std::string& source) {
  struct stat st {};
  if (source.empty() || source[0] != '/' || ::stat(source.c_str(), &st) != 0) return {};
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return {};
  std::string uuid = probed_uuid(source);
  if (uuid.empty() && S_ISBLK(st.st_mode)) uuid = listed_uuid(st.st_rdev);
  return uuid;
}

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

// The UUID read from a mount's source, by the mount's id that the system never hands out again
// (where it has one): reading a superblock costs far more than a move's other checks.
std::string cached_source_uuid(int fd, const std::string& source) {
  struct statx st {};
  const bool unique = ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &st) == 0 &&
                      (st.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
  if (!unique) return source_uuid(source);
  static std::mutex lock;
  static std::map<std::uint64_t, std::string> read;
  {
    std::lock_guard<std::mutex> held(lock);
    if (const auto found = read.find(st.stx_mnt_id); found != read.end()) return found->second;
  }
  std::string uuid = source_uuid(source);
  // One that could not be read now is asked again next time.
  if (uuid.empty()) return uuid;
  std::lock_guard<std::mutex> held(lock);
  read.emplace(st.stx_mnt_id, uuid);
  return uuid;
}

std::string own_id(int fd, const MountLine& mount) {
  std::string id = fsid_from_uuid(mount.type) ? fsid_of(fd) : std::string();
  if (id.empty()) {
    const std::string uuid = cached_source_uuid(fd, mount.source);
    if (!uuid.empty()) id = "uuid-" + uuid;
  }
  if (!id.empty() && mount.root_in_disk != "/") id += mount.root_in_disk;
  return id;
}

// `text` split at the first `;` into the field named `key` and the rest.
bool take_field(std::string_view& text, std::string_view key, std::string& value) {
  if (text.substr(0, key.size()) != key) return false;
  text.remove_prefix(key.size());
  const std::size_t end = text.find(';');
  if (end == std::string_view::npos) return false;
  value = std::string(text.substr(0, end));
  text.remove_prefix(end + 1);
  return true;
}

std::optional<DiskIdentity> parse_device_only(const std::string& text) {
  for (char c : text) {
    if ((c < '0' || c > '9') && c != ':' && c != '@') return std::nullopt;
  }
  unsigned major = 0, minor = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%u:%u%n", &major, &minor, &used) != 2) return std::nullopt;
  const std::string rest = text.substr(static_cast<std::size_t>(used));
  if (!rest.empty() && (rest[0] != '@' || rest.size() < 2 || rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
    return std::nullopt;
  }
  DiskIdentity disk;
  disk.device = std::to_string(major) + ":" + std::to_string(minor);
  disk.device_only = true;
  return disk;
}

// The mount table's line for the mount of the open file `fd` (whose mount id `st` holds), kept
// by the mount's id that the system never hands out again, where it has one: the table is read
// once per mounting, not at every check of a move.
std::optional<MountLine> mount_line_of(int fd, const struct statx& st) {
  struct statx unique {};
  const bool known = ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &unique) == 0 &&
                     (unique.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
  if (!known) return mount_line(st.stx_mnt_id);
  static std::mutex lock;
  static std::map<std::uint64_t, MountLine> read;
  {
    std::lock_guard<std::mutex> held(lock);
    if (const auto found = read.find(unique.stx_mnt_id); found != read.end()) return found->second;
  }
  std::optional<MountLine> line = mount_line(st.stx_mnt_id);
  if (!line) return line;
  std::lock_guard<std::mutex> held(lock);
  read.emplace(unique.stx_mnt_id, *line);
  return line;
}

}  // namespace

std::optional<DiskIdentity> disk_identity_of(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || (st.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  const std::optional<MountLine> mount = mount_line_of(fd, st);
  if (!mount) return std::nullopt;
  DiskIdentity disk;
  disk.id = own_id(fd, *mount);
  disk.type = mount->type;
  disk.root = mount->mount_point;
  disk.device = std::to_string(st.stx_dev_major) + ":" + std::to_string(st.stx_dev_minor);
  return disk;
}

std::string disk_identity_text(const DiskIdentity& disk) {
  if (disk.device_only) return disk.device;
  return "id=" + disk.id + ";type=" + disk.type + ";dev=" + disk.device + ";root=" + disk.root;
}

std::optional<DiskIdentity> parse_disk_identity(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  DiskIdentity disk;
  if (take_field(rest, "id=", disk.id) && take_field(rest, "type=", disk.type) &&
      take_field(rest, "dev=", disk.device) && rest.substr(0, 5) == "root=") {
    disk.root = std::string(rest.substr(5));
    return disk;
  }
  return parse_device_only(*text);
}

DiskMatch match_disk(const DiskIdentity& recorded, const DiskIdentity& now) {
  if (recorded.device_only) return recorded.device == now.device ? DiskMatch::kSame : DiskMatch::kUnknown;
  if (recorded.root != now.root) return DiskMatch::kMissing;
  if (!recorded.id.empty() && !now.id.empty()) return recorded.id == now.id ? DiskMatch::kSame : DiskMatch::kOther;
  return recorded.type == now.type ? DiskMatch::kSame : DiskMatch::kOther;
}

bool renumbers_files(const DiskIdentity& disk) {
  const std::string& t = disk.type;
  return t == "vfat" || t == "msdos" || t == "exfat" || t == "fuse" || t == "fuseblk" || t.rfind("fuse.", 0) == 0;
}

bool renumbers_files_of(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011bab0:  // exFAT
    case 0x65735546:  // a user-space driver
      return true;
    default:
      return false;
  }
}

}  // namespace quorvane
