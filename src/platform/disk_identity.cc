#include "platform/disk_identity.h"

#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/disk_kind.h"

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

// What a disk's superblock was found to hold.
struct ReadUuid {
  bool read = false;  // false: it could not be read (an I/O error, no access, no answer in time)
  std::string uuid;   // empty when it holds none
};

// The UUID the superblock of `source` (a device or an image file) holds; not read where the device
// cannot be opened or probed.
ReadUuid probed_uuid(const std::string& source) {
  blkid_probe probe = blkid_new_probe_from_filename(source.c_str());
  if (probe == nullptr) return {};
  ReadUuid found;
  blkid_probe_enable_superblocks(probe, 1);
  blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  std::size_t length = 0;
  const int probed = blkid_do_safeprobe(probe);
  // 1: no file system known there, -2: more than one, so no UUID either; -1: the device failed.
  found.read = probed != -1;
  if (probed == 0 && blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value != nullptr) {
    found.uuid.assign(value, ::strnlen(value, length));
  }
  blkid_free_probe(probe);
  return found;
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

// A device answers its superblock's read in milliseconds, a disk spinning up in a second or two.
constexpr std::chrono::milliseconds kReadWait{2000};

// The UUID of the disk a mount is served from (the absolute path `source`), a block device or an
// image file; none for anything else. Its device may hang.
ReadUuid source_uuid(const std::string& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return {};
  if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) return {true, {}};
  ReadUuid found = probed_uuid(source);
  if (found.uuid.empty() && S_ISBLK(st.st_mode)) {
    if (std::string listed = listed_uuid(st.st_rdev); !listed.empty()) found = {true, std::move(listed)};
  }
  return found;
}

using ReadSeam = std::function<std::optional<std::string>(const std::string& source)>;

// The reads of superblocks, each on a thread of its own that may hang and is waited for a bounded
// time; at most one unanswered per source, which every check of it joins; the UUIDs read kept by
// the id of the mount they were read for, which the system never hands out again (reading a
// superblock costs far more than a move's other checks). Never destroyed, so that a read that
// answers while the program ends still finds it.
class SuperblockReads {
 public:
  static SuperblockReads& all() {
    static SuperblockReads* const reads = new SuperblockReads;
    return *reads;
  }

  // The UUID of `source`, served as the mount `mount_id` (where it has one that is never reused).
  ReadUuid uuid_of(const std::string& source, std::optional<std::uint64_t> mount_id) {
    std::shared_ptr<Pending> read;
    std::chrono::milliseconds wait{};
    {
      std::lock_guard<std::mutex> held(lock_);
      if (mount_id) {
        if (const auto found = by_mount_.find(*mount_id); found != by_mount_.end()) return {true, found->second};
      }
      std::shared_ptr<Pending>& slot = pending_[source];
      if (!slot && !(slot = start(source, mount_id))) {
        pending_.erase(source);
        return {};
      }
      read = slot;
      wait = wait_;
    }
    std::unique_lock<std::mutex> held(read->lock);
    if (!read->answered.wait_for(held, wait, [&] { return read->done; })) return {};
    return read->answer;
  }

  void replace(ReadSeam read) {
    std::lock_guard<std::mutex> held(lock_);
    replaced_ = std::move(read);
  }
  void set_wait(std::chrono::milliseconds wait) {
    std::lock_guard<std::mutex> held(lock_);
    wait_ = wait.count() > 0 ? wait : kReadWait;
  }

 private:
  struct Pending {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    ReadUuid answer;
  };

  // A read of `source` on a thread of its own; null where no thread could be had.
  std::shared_ptr<Pending> start(const std::string& source, std::optional<std::uint64_t> mount_id) {
    auto read = std::make_shared<Pending>();
    try {
      std::thread([this, source, mount_id, read, seam = replaced_] {
        const ReadUuid answer = seam ? from_seam(seam, source) : source_uuid(source);
        {
          std::lock_guard<std::mutex> held(lock_);
          // One that could not be read is asked again next time.
          if (answer.read && !answer.uuid.empty() && mount_id) by_mount_.emplace(*mount_id, answer.uuid);
          pending_.erase(source);
        }
        std::lock_guard<std::mutex> held(read->lock);
        read->done = true;
        read->answer = answer;
        read->answered.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return read;
  }

  static ReadUuid from_seam(const ReadSeam& seam, const std::string& source) {
    const std::optional<std::string> read = seam(source);
    return read ? ReadUuid{true, *read} : ReadUuid{};
  }

  std::mutex lock_;  // held for the maps and settings only, never across a read
  std::map<std::uint64_t, std::string> by_mount_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  ReadSeam replaced_;
  std::chrono::milliseconds wait_ = kReadWait;
};

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

// The UUID of the disk a mount is served from; only a mount served from an absolute path is read.
ReadUuid mount_source_uuid(int fd, const std::string& source) {
  if (source.empty() || source[0] != '/') return {true, {}};
  struct statx st {};
  const bool unique = ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID_UNIQUE, &st) == 0 &&
                      (st.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
  return SuperblockReads::all().uuid_of(source, unique ? std::optional<std::uint64_t>(st.stx_mnt_id) : std::nullopt);
}

// The disk's own name for itself (see DiskIdentity::id); `unreadable` where it has one that could
// not be read now.
std::string own_id(int fd, const MountLine& mount, bool& unreadable) {
  unreadable = false;
  std::string id = fsid_from_uuid(mount.type) ? fsid_of(fd) : std::string();
  if (id.empty()) {
    const ReadUuid read = mount_source_uuid(fd, mount.source);
    unreadable = !read.read;
    if (!read.uuid.empty()) id = "uuid-" + read.uuid;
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
  disk.id = own_id(fd, *mount, disk.unreadable);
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
  if (recorded.id.empty()) return recorded.type == now.type ? DiskMatch::kSame : DiskMatch::kOther;
  if (!now.id.empty()) return recorded.id == now.id ? DiskMatch::kSame : DiskMatch::kOther;
  // By its type alone another disk of the kind would pass for it: which one is there cannot be told.
  return now.unreadable ? DiskMatch::kMissing : DiskMatch::kOther;
}

bool renumbers_files(const DiskIdentity& disk) { return renumbers_files(disk_kind_named(disk.type)); }

bool renumbers_files_of(int fd) { return renumbers_files(disk_kind_of(fd)); }

void replace_superblock_read(std::function<std::optional<std::string>(const std::string& source)> read) {
  SuperblockReads::all().replace(std::move(read));
}

void set_superblock_wait(std::chrono::milliseconds wait) { SuperblockReads::all().set_wait(wait); }

}  // namespace quorvane
