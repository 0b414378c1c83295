// Which disk a folder is on, in a form the journal keeps: what the file system calls itself, which
// survives a re-plug and a restart, never the numbers the system hands out again.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quorvane {

// A file system as read from one of its folders.
struct DiskIdentity {
  // The file system's own name for itself: "uuid-…" (its UUID or serial, read from the device the
  // mount is served from) or "fsid-…" (where the system's file-system id derives from the UUID);
  // followed by the folder of the disk that is mounted, when not its top. Empty where the disk has
  // none (a memory disk, an overlay) or it cannot be read.
  std::string id;
  std::string type;  // as the mount table names it: "ext4", "vfat", "fuseblk", …
  std::string root;  // the folder it is mounted on
  // The device number ("major:minor"); the only thing an older journal text holds.
  std::string device;
  bool device_only = false;  // read from an older journal text
  // Its id could not be read now (its device gave no answer in time, an I/O error, no access), so
  // `id` is empty though the disk may have one. Never in the journal's text.
  bool unreadable = false;
};

// The file system of the open folder `fd`; nothing when it cannot be read. A UUID is read from the
// device the mount is served from on a thread of its own, waited for two seconds at most (a read
// still unanswered is joined, never started again beside it, and its late answer is kept for the
// next call): a device that hangs leaves the id unreadable.
std::optional<DiskIdentity> disk_identity_of(int fd);

// The journal's text of an identity: "id=…;type=…;dev=…;root=…", the mount folder last.
std::string disk_identity_text(const DiskIdentity& disk);

// The identity a journal text gives, also of the older form "major:minor[@mount id]"
// (device_only); nothing for none, or for a text of neither form.
std::optional<DiskIdentity> parse_disk_identity(const std::optional<std::string>& text);

enum class DiskMatch {
  kSame,     // the recorded disk
  kMissing,  // the recorded disk is not mounted where it was (the folder lies on the disk beneath),
             // or cannot be told from another there: its recorded id cannot be read now
  kOther,    // another disk is mounted where it was
  kUnknown,  // an older record whose device number differs: the caller decides by what it sees
};

// Whether `now`, read from the folder a record was made of (or its nearest existing ancestor), is
// the disk `recorded` names: mounted on the same folder, and there the same id where one was
// recorded, else the same type. A disk recorded with an id that cannot be read now is kMissing;
// where the disk there now has none, kOther.
DiskMatch match_disk(const DiskIdentity& recorded, const DiskIdentity& now);

// True for disks whose driver numbers their files anew at each mount (FAT and exFAT, and any disk
// served by a user-space driver): there a device and inode number do not name a file for good. By
// the kind its type names (disk_kind_named; renumbers_files of the kind).
bool renumbers_files(const DiskIdentity& disk);

// The same for the disk of the open folder `fd` (disk_kind_of); true when it cannot be told.
bool renumbers_files_of(int fd);

// Test seam: while set, `read` answers in place of each read of a superblock, on the thread that
// reads it: the UUID it holds ("" for none), or nothing where it cannot be read. Empty: the device.
void replace_superblock_read(std::function<std::optional<std::string>(const std::string& source)> read);

// Test seam: how long a check waits for a superblock's answer; zero: the usual two seconds.
void set_superblock_wait(std::chrono::milliseconds wait);

}  // namespace quorvane
