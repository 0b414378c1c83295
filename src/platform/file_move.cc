#include "platform/file_move.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/disk_identity.h"
#include "platform/errno_text.h"
#include "platform/extended_attributes.h"
#include "platform/folder_handles.h"
#include "platform/lease_breaks.h"
#include "platform/random_bytes.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "records/bytes.h"

namespace quorvane {

namespace {

constexpr std::string_view kTempPrefix = ".quorvane-move-";
constexpr std::string_view kAsidePrefix = ".quorvane-aside-";
constexpr std::size_t kTempHexDigits = 16;
constexpr int kTempNameTries = 8;
constexpr std::size_t kCopyBufferBytes = 256 * 1024;

std::atomic<bool> g_pretend_cross_file_systems{false};
std::atomic<bool> g_pretend_rename_no_replace_missing{false};
std::atomic<bool> g_pretend_links_missing{false};
std::atomic<int> g_pretend_copy_lease_refused{0};
std::atomic<bool> g_pretend_settling_time_over{false};
std::function<void(int, const std::string&)> g_after_rename;  // set by tests only, before a move runs

bool unsupported_by_file_system(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

// A disk without hard links answers EPERM (or that it has no such call).
bool links_unsupported(int code) { return code == EPERM || code == ENOSYS || code == EOPNOTSUPP; }

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A disk served by a user-space driver (its mount's file-system type).
bool served_by_user_space_driver(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == 0x65735546;
}

void note_step(const MoveStepNote& note, std::string_view step) {
  if (note) note(step);
}

// The ledger as one folder of a move sees it; without a ledger every record is a no-op.
class Recorder {
 public:
  Recorder(const EntryLedger* ledger, EntryFolder folder) : ledger_(ledger), folder_(folder) {}

  // `identity` where the entry is a file that exists already; `size` its size as made.
  bool before_create(const std::string& name, EntryKind kind, const struct stat* identity,
                     std::optional<std::int64_t> size, const std::string& set_aside_from = {}) const {
    if (ledger_ == nullptr || !ledger_->before_create) return true;
    NewEntry entry{folder_, name, kind, std::nullopt, set_aside_from, size};
    if (identity != nullptr) entry.identity = EntryIdentity{identity->st_dev, identity->st_ino};
    return ledger_->before_create(entry);
  }
  bool created(const std::string& name, EntryKind kind, const struct stat& st) const {
    if (ledger_ == nullptr || !ledger_->created) return true;
    return ledger_->created(folder_, name, kind, {st.st_dev, st.st_ino});
  }
  // False where nothing would settle the source later: the move settles it itself.
  bool settles_later() const { return ledger_ != nullptr && ledger_->settling; }
  bool settling(const std::string& aside, const AsideState& state, const std::string& copy_name) const {
    return !settles_later() || ledger_->settling(aside, state, copy_name);
  }
  void forget(const std::string& name, EntryKind kind) const {
    if (ledger_ != nullptr && ledger_->forget) ledger_->forget(folder_, name, kind);
  }
  // Removes `name` of `dir`, an entry of ours, and forgets it once it is gone: one whose unlink
  // failed stays recorded for a sweep.
  void remove(int dir, const std::string& name, EntryKind kind) const {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) forget(name, kind);
  }
  // The same ledger for the move's other folder.
  Recorder in(EntryFolder folder) const { return {ledger_, folder}; }

 private:
  const EntryLedger* ledger_;
  EntryFolder folder_;
};

// The names in `dir` under which a user-space driver keeps open files that lost their own name
// (".fuse_hidden" and digits) and that are the file `held` describes.
std::vector<std::string> hidden_names_of(int dir, const struct stat& held) {
  std::vector<std::string> found;
  (void)list_folder(dir, found);
  std::erase_if(found, [&](const std::string& name) {
    struct stat st {};
    return name.rfind(".fuse_hidden", 0) != 0 || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
           st.st_dev != held.st_dev || st.st_ino != held.st_ino;
  });
  return found;
}

// True when `name` in `dir` is, not following a link, the file `held` describes.
bool names_held_file(int dir, const std::string& name, const struct stat& held) {
  struct stat at {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

// Opens the entry `name` of `dir` itself (a link is not followed) and requires a regular file:
// ELOOP for a link, EISDIR for a folder, EINVAL for anything else. The handle is kept open until
// the move is checked, so the file's inode number cannot pass to another file meanwhile. On a disk
// served by a user-space driver it is a real open of the file: only that keeps a file whose name
// another program's file replaces readable (hidden beside its folder until let go), where a bare
// handle lets the driver free it.
int hold_regular_file(int dir, const std::string& name, UniqueFd& fd, struct stat& held) {
  fd = UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &held) != 0) return errno;
  if (!S_ISREG(held.st_mode)) return S_ISLNK(held.st_mode) ? ELOOP : S_ISDIR(held.st_mode) ? EISDIR : EINVAL;
  if (served_by_user_space_driver(fd.get())) {
    // Reopened through the handle, so that it is this very file; O_NONBLOCK, as for any open of a
    // file another program may hold.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    UniqueFd opened(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat now {};
    if (opened.get() < 0 || ::fstat(opened.get(), &now) != 0 || now.st_dev != held.st_dev ||
        now.st_ino != held.st_ino) {
      return opened.get() < 0 ? errno : kMoveSourceReplaced;
    }
    fd = std::move(opened);
  }
  return 0;
}

// True when `a` in `dir_a` and `b` in `dir_b` are one entry, links not followed.
bool same_entry(int dir_a, const std::string& a, int dir_b, const std::string& b) {
  struct stat sa {}, sb {};
  return ::fstatat(dir_a, a.c_str(), &sa, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(dir_b, b.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The second half of a move by link, once `to_name` links what `from_name` named: a link of
// whatever took the source name before the link is taken away again (while it still is that
// link); the new name also goes when the unlink fails. Should the source name go to another file
// after the link, the held file stands at its new name alone, and that file keeps the old one.
// linkat links a link itself, never what it points to, and cannot link a folder.
int finish_link(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                const struct stat& held, const Recorder* links) {
  auto forget_link = [&] {
    if (links != nullptr) links->forget(to_name, EntryKind::kLink);
  };
  if (!names_held_file(to_dir, to_name, held)) {
    if (!same_entry(to_dir, to_name, from_dir, from_name)) {
      forget_link();
    } else if (links != nullptr) {
      links->remove(to_dir, to_name, EntryKind::kLink);
    } else {
      ::unlinkat(to_dir, to_name.c_str(), 0);
    }
    return kMoveSourceReplaced;
  }
  if (!names_held_file(from_dir, from_name, held)) {
    forget_link();
    return 0;
  }
  if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) {
    const int code = errno;
    if (!names_held_file(to_dir, to_name, held)) {
      forget_link();
    } else if (links != nullptr) {
      links->remove(to_dir, to_name, EntryKind::kLink);
    } else {
      ::unlinkat(to_dir, to_name.c_str(), 0);
    }
    return code;
  }
  forget_link();
  return 0;
}

// Creates `name` in `dir` exclusively, empty, recorded before it exists; answers 0 and what it
// is, or the errno (EEXIST when the name, or on a disk that folds case another spelling of it, is
// taken) or kNotRecorded. Empty, it needs no room on the disk, so a full disk can still rename.
int reserve_name(int dir, const std::string& name, UniqueFd& fd, struct stat& reserved, const Recorder& rec) {
  if (!rec.before_create(name, EntryKind::kReservation, nullptr, 0)) return kNotRecorded;
  fd = UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int code = errno;
    rec.forget(name, EntryKind::kReservation);
    return code;
  }
  int code = ::fstat(fd.get(), &reserved) != 0 ? errno : 0;
  if (code == 0 && !rec.created(name, EntryKind::kReservation, reserved)) code = kNotRecorded;
  if (code != 0) rec.remove(dir, name, EntryKind::kReservation);
  return code;
}

// Some disks stamp a renamed file with the time of the rename: the entry `before` described, now
// at `name`, gets its times back. Where the disk refuses, it keeps the stamp.
void keep_times(int dir, const std::string& name, const struct stat& before) {
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != before.st_ino ||
      !S_ISREG(now.st_mode) || same_time(now.st_mtim, before.st_mtim)) {
    return;
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  (void)::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// True while the reservation `fd` (which `reserved` described when made) is still as made: at its
// name, empty and unwritten, and open by no other program. The write lease that shows the last is
// kept (the answer true) until the caller lets it go: an open of the name meanwhile waits for it.
// Where the disk grants no leases at all, the look alone decides.
bool reservation_as_made(int dir, const std::string& name, int fd, const struct stat& reserved) {
  if (!names_held_file(dir, name, reserved)) return false;
  // An open that breaks the lease announces itself by a signal; SIGURG is ignored unless handled.
  if (::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0 && errno == EAGAIN) return false;
  struct stat now {};
  return ::fstat(fd, &now) == 0 && now.st_size == 0 && same_time(now.st_mtim, reserved.st_mtim) &&
         same_time(now.st_ctim, reserved.st_ctim);
}

// For a disk with neither a no-replace rename nor links: the new name is reserved, and the held
// file renamed over it only while the reservation is still as made (reservation_as_made), so what
// another program put or wrote there meanwhile is never replaced: the name is then left to it
// (EEXIST). The reservation stays open throughout: some disks number a file anew once nothing
// holds it.
int rename_over_reservation(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                            const struct stat& held, const MoveStepNote& note, const Recorder& rec) {
  UniqueFd fd;
  struct stat reserved {};
  if (const int code = reserve_name(to_dir, to_name, fd, reserved, rec); code != 0) return code;
  note_step(note, "target reserved");
  auto done = [&](int code, bool remove) {
    ::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    if (remove && names_held_file(to_dir, to_name, reserved)) {
      rec.remove(to_dir, to_name, EntryKind::kReservation);
    } else {
      rec.forget(to_name, EntryKind::kReservation);
    }
    return code;
  };
  if (!reservation_as_made(to_dir, to_name, fd.get(), reserved)) return done(EEXIST, false);
  if (!names_held_file(from_dir, from_name, held)) return done(kMoveSourceReplaced, true);
  if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) return done(errno, true);
  keep_times(to_dir, to_name, held);
  return done(0, false);
}

// A rename of the held file that never replaces, by the first means the file system has:
// renameat2 with RENAME_NOREPLACE, else a link and an unlink (the link recorded in `links` when
// given), else a rename over a reservation (recorded in `rec`). The source name must still be the
// held file right before (else kMoveSourceReplaced, nothing moved). EEXIST is a lost race, never
// retried by another means.
int rename_without_replacing(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                             const struct stat& held, const MoveStepNote& note, const Recorder& rec,
                             const Recorder* links) {
  if (!names_held_file(from_dir, from_name, held)) return kMoveSourceReplaced;
  int code = g_pretend_rename_no_replace_missing.load() ? EINVAL : 0;
  if (code == 0 && ::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) != 0) {
    code = errno;
  }
  if (!unsupported_by_file_system(code)) return code;
  if (links != nullptr && !links->before_create(to_name, EntryKind::kLink, &held, held.st_size)) return kNotRecorded;
  code = g_pretend_links_missing.load() ? EPERM : 0;
  if (code == 0 && ::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) != 0) code = errno;
  if (code == 0) return finish_link(from_dir, from_name, to_dir, to_name, held, links);
  if (links != nullptr) links->forget(to_name, EntryKind::kLink);
  // A folder cannot be linked either (EPERM): only the held regular file is worth a reservation.
  if (!links_unsupported(code) || !names_held_file(from_dir, from_name, held)) return code;
  return rename_over_reservation(from_dir, from_name, to_dir, to_name, held, note, rec);
}

// The steps a rename inside a copy passes on: only its reservations, since "source opened" names
// the move's own rename.
MoveStepNote reservations_of(const MoveStepNote& note) {
  if (!note) return {};
  return [&note](std::string_view step) {
    if (step == "target reserved") note(step);
  };
}

// True when the held file `fd`, last seen at a name in `dir`, has no name left for the user: none
// at all, or on a disk served by a user-space driver only the hidden one its driver gives an open
// file whose name another file took (which goes once the file is let go).
bool lost_its_names(int fd, int dir) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) return false;
  if (held.st_nlink == 0) return true;
  if (held.st_nlink != 1 || !served_by_user_space_driver(fd)) return false;
  return !hidden_names_of(dir, held).empty();
}

// Writes what the held file `held` (any descriptor of it) holds to a new file in `dir`, created
// exclusively under `name` or else under the name `spare_name` finds, with the bytes, access and
// times a copy of it gets (fill_copy); answers the name written, empty when none could be. Only for
// a document that has lost its last name, so that its bytes are not lost with it.
std::string write_back(int held, int dir, const std::string& name, const SpareName& spare_name);

// What a rename of the held file, beyond its answer, may have had to do: the held file written
// back (write_back) after another program's file took its new name, and under which name.
struct Renamed {
  std::string written_back;
  bool name_taken = false;  // written back beside its name, which was taken
};

// What a rename does when the new name turns out not to hold the file it held.
enum class Stranger {
  kStays,      // another program's file took the new name right after the rename: it stays there
  kGoesBack,   // a private name no other program knows: the entry moved was another one, put at the
               // source name just before the rename, and it goes back there
};

// A rename that never replaces, between folders of one file system, of exactly the regular file
// the source name gives when it is opened (and, with `expected`, only of that file). Should the
// new name not hold that file right after, the refusal is kMoveSourceReplaced and `stranger` says
// what happens to what stands there; the held file, were that left without a name, is written
// back in the source's folder under `recover_as` when given (else beside it, by `spare_name`),
// where `renamed` says.
int rename_no_replace(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                      const MoveStepNote& note, const Recorder& rec, const Recorder* links = nullptr,
                      const struct stat* expected = nullptr, const std::string* recover_as = nullptr,
                      const SpareName& spare_name = {}, Renamed* renamed = nullptr,
                      Stranger stranger = Stranger::kStays) {
  UniqueFd source;
  struct stat held {};
  if (const int code = hold_regular_file(from_dir, from_name, source, held); code != 0) return code;
  if (expected != nullptr && (held.st_dev != expected->st_dev || held.st_ino != expected->st_ino)) {
    return kMoveSourceReplaced;
  }
  note_step(note, "source opened");
  const int code = rename_without_replacing(from_dir, from_name, to_dir, to_name, held, note, rec, links);
  if (code == 0 && g_after_rename) g_after_rename(to_dir, to_name);
  if (code != 0 || names_held_file(to_dir, to_name, held)) return code;
  if (stranger == Stranger::kGoesBack) {
    UniqueFd moved;
    struct stat other {};
    if (hold_regular_file(to_dir, to_name, moved, other) == 0) {
      (void)rename_without_replacing(to_dir, to_name, from_dir, from_name, other, {}, rec, nullptr);
    }
    return kMoveSourceReplaced;
  }
  if (recover_as != nullptr && lost_its_names(source.get(), to_dir)) {
    std::string back = write_back(source.get(), from_dir, *recover_as, spare_name);
    if (renamed != nullptr) {
      renamed->name_taken = !back.empty() && back != *recover_as;
      renamed->written_back = std::move(back);
    }
  }
  return kMoveSourceReplaced;
}

std::string random_name(std::string_view prefix) {
  unsigned char bytes[kTempHexDigits / 2] = {};
  fill_random(bytes, sizeof bytes);
  std::string name(prefix);
  append_hex(name, bytes, sizeof bytes);
  return name;
}

// `prefix` followed by 16 lower-case hex digits.
bool has_private_form(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kTempHexDigits || name.substr(0, prefix.size()) != prefix) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Copies every byte, each one also handed to `sha` when it is given.
int copy_bytes(int from, int to, Sha256* sha) {
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (sha != nullptr && !sha->update(buffer.data(), static_cast<std::size_t>(n))) return kSourceNotVerifiable;
    if (const int code = write_all(to, buffer.data(), static_cast<std::size_t>(n)); code != 0) return code;
  }
}

// The bytes of the open file `fd` hashed: 0 when they are `expected_sha256`, else
// kSourceChangedDuringMove, kSourceNotVerifiable or the errno of a read.
int hashes_to(int fd, std::string_view expected_sha256) {
  Sha256 sha;
  if (!sha.ready()) return kSourceNotVerifiable;
  std::vector<char> buffer(kCopyBufferBytes);
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    if (!sha.update(buffer.data(), static_cast<std::size_t>(n))) return kSourceNotVerifiable;
    at += n;
  }
  const std::string read = sha.finish_hex();
  if (read.empty()) return kSourceNotVerifiable;
  return read == expected_sha256 ? 0 : kSourceChangedDuringMove;
}

// Where the copy cannot be given the source's owner or group, it stays ours. A disk that keeps
// no owners may answer that it has no such call.
bool ownership_refused(int code) { return code == EPERM || code == EINVAL || code == EOPNOTSUPP || code == ENOSYS; }

// The owner and group of `access` where we may give them (root); else its group where we belong
// to it (the system lets the owner give a file only a group of its own). Answers 0 or the errno.
int keep_owner(int copy, const FileAccess& access) {
  if (::fchown(copy, access.uid, access.gid) == 0) return 0;
  if (!ownership_refused(errno)) return errno;
  if (::fchown(copy, static_cast<uid_t>(-1), access.gid) == 0) return 0;
  return ownership_refused(errno) ? 0 : errno;
}

// The umask of this process, read without changing it (other threads may be creating files).
mode_t process_umask() {
  FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (status != nullptr) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    }
    std::fclose(status);
  }
  return static_cast<mode_t>(mask & 0777);
}

// Disks whose permission bits their driver makes up for every file (FAT, exFAT, NTFS without
// permissions, and any disk served by a user-space driver, which may do the same).
bool modes_made_up(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011bab0:  // exFAT
    case 0x5346544e:  // NTFS
    case 0x7366746e:  // NTFS, the newer driver
    case 0x65735546:  // a user-space driver
      return true;
    default:
      return false;
  }
}

// The access a copy of the open file `source` (which `st` describes) is given: its own where its
// disk keeps permissions, so that what the user changed since wins; `recorded` (what it had before
// it was first moved) only where its disk makes them up. Bits that are no file's own (every bit
// set, or made up with nothing recorded) give no more than a new file of ours gets.
FileAccess access_for_copy(int source, const struct stat& st, const FileAccess* recorded) {
  const bool made_up = modes_made_up(source);
  FileAccess access = recorded != nullptr && made_up ? *recorded : FileAccess{st.st_mode, st.st_uid, st.st_gid};
  access.mode &= 0777;
  if (access.mode == 0777 || (made_up && recorded == nullptr)) access.mode &= 0666 & ~process_umask();
  return access;
}

// A copy left in another group than its source's: its group is not the one the source let in, so
// it gets no more than others had.
mode_t limit_to_others(mode_t mode) { return (mode & ~static_cast<mode_t>(070)) | (mode & ((mode & 07) << 3)); }

// The new file's content (checked against `expected_sha256` unless it is empty), owner,
// permissions, extended attributes and times, on disk before it is named.
int fill_copy(int source, const struct stat& st, int copy, std::string_view expected_sha256,
              const FileAccess* recorded) {
  Sha256 sha;
  const bool verify = !expected_sha256.empty();
  if (verify && !sha.ready()) return kSourceNotVerifiable;
  if (const int code = copy_bytes(source, copy, verify ? &sha : nullptr); code != 0) return code;
  if (verify) {
    const std::string read = sha.finish_hex();
    if (read.empty()) return kSourceNotVerifiable;
    if (read != expected_sha256) return kSourceChangedDuringMove;
  }
  const FileAccess access = access_for_copy(source, st, recorded);
  // Before the permissions: a change of owner clears the set-id bits.
  if (const int code = keep_owner(copy, access); code != 0) return code;
  struct stat made {};
  if (::fstat(copy, &made) != 0) return errno;
  const mode_t mode = made.st_gid == access.gid ? access.mode : limit_to_others(access.mode);
  // A disk that keeps no permissions may refuse to be given any: the copy keeps the owner-only
  // bits it was created with.
  if (::fchmod(copy, mode) != 0 && !ownership_refused(errno)) return errno;
  // After the permissions: an access ACL set on the copy gives it its own permission bits.
  if (const int code = copy_extended_attributes(source, copy, mode); code != 0) return code;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(copy, times) != 0) return errno;
  if (::fsync(copy) != 0) return errno;
  return 0;
}

// 0 while the open source has the size and times it had when first seen; every write and every
// change of its attributes moves the change time.
int unchanged_since(int fd, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  const bool same = now.st_size == before.st_size && same_time(now.st_mtim, before.st_mtim) &&
                    same_time(now.st_ctim, before.st_ctim);
  return same ? 0 : kSourceChangedDuringMove;
}

// A read lease on an open file. The system grants it only while no descriptor anywhere has the
// file open for writing, and while it is held an open for writing waits until it is let go.
class ReadLease {
 public:
  explicit ReadLease(int fd) : fd_(fd) {}
  ~ReadLease() { release(); }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  // 0 with the lease held; kSourceOpenForWriting when a writer has the file open; kSourceNotLeasable
  // when the lease is refused for any other reason (the file is another user's, EACCES; its file
  // system has none, EINVAL): then no writer can be ruled out. Asked for again while held, it
  // answers the same way: the system looks at every descriptor's write access again.
  int take() {
    // A writer's open announces itself by a signal, SIGIO unless told otherwise, which would end
    // the process: the breaking thread takes it and lets the lease go at once. SIGURG, ignored
    // unless handled, where that thread cannot run.
    if (!registered_) registered_ = let_lease_go_when_broken(fd_);
    if (!registered_ && ::fcntl(fd_, F_SETSIG, SIGURG) != 0) return kSourceNotLeasable;
    if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
      held_ = true;
      return 0;
    }
    return errno == EAGAIN ? kSourceOpenForWriting : kSourceNotLeasable;
  }
  // 0 while the lease is held, no writer's open waits for it or has broken it (the system marks a
  // lease being broken as one being let go; the breaking thread lets it go) and no descriptor has
  // write access: an open held by a permission check has taken its write access before it reaches
  // the lease.
  int unbroken() {
    if (!held_ || ::fcntl(fd_, F_GETLEASE) != F_RDLCK) return kSourceOpenForWriting;
    return take();
  }
  // True while the lease is held and nothing has broken it.
  bool intact() const { return held_ && ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }
  void release() {
    if (registered_) forget_lease_breaks(fd_);
    registered_ = false;
    if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
  bool registered_ = false;
};

// True when `name` in `dir` is still the very file `fd` holds open.
bool names_file(int dir, const std::string& name, int fd) {
  struct stat at {}, held {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

std::string write_back(int held, int dir, const std::string& name, const SpareName& spare_name) {
  struct stat st {};
  const std::string self = "/proc/self/fd/" + std::to_string(held);
  const UniqueFd reading(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (reading.get() < 0 || ::fstat(reading.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string candidate = name;
  for (int i = 0; i < kTempNameTries && !candidate.empty(); ++i) {
    const UniqueFd copy(::openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() >= 0) {
      // Kept even when a step fails: what it holds may be all there is of the file.
      if (::lseek(reading.get(), 0, SEEK_SET) == 0) (void)fill_copy(reading.get(), st, copy.get(), {}, nullptr);
      ::fsync(dir);
      return candidate;
    }
    if (errno != EEXIST || !spare_name) return {};
    candidate = spare_name(name);
  }
  return {};
}

// Gives `name` of `dir`, the file `held` describes, a new private name (is_set_aside_name) there,
// recorded before it is given, never replacing; answers 0 and the name, or the errno.
int set_aside(int dir, const std::string& name, const struct stat& held, std::string& aside, const MoveStepNote& note,
              const Recorder& rec) {
  int code = EEXIST;
  for (int i = 0; i < kTempNameTries && code == EEXIST; ++i) {
    aside = random_name(kAsidePrefix);
    if (!rec.before_create(aside, EntryKind::kAside, &held, held.st_size, name)) return kNotRecorded;
    code = rename_no_replace(dir, name, dir, aside, reservations_of(note), rec, nullptr, &held, nullptr, {}, nullptr,
                             Stranger::kGoesBack);
    if (code != 0) rec.forget(aside, EntryKind::kAside);
  }
  return code;
}

// Where a set-aside file stands once it was given a name back.
struct NameBack {
  std::string name;
  bool taken = false;  // its own name was taken by another file
};

// Gives the set-aside file `aside` of `dir` its name `name` back, never replacing. When another
// file has taken that name, the file goes under the name `spare_name` finds beside it instead, so
// that the user finds it; answers the name it stands under now (`aside` when neither could be had).
NameBack put_back(int dir, const std::string& aside, const std::string& name, const SpareName& spare_name,
                  const Recorder& rec) {
  int code = rename_no_replace(dir, aside, dir, name, {}, rec, nullptr, nullptr, &name, spare_name);
  if (code == 0) {
    rec.forget(aside, EntryKind::kAside);
    return {name, false};
  }
  const bool taken = code == EEXIST;
  for (int i = 0; i < kTempNameTries && code == EEXIST && spare_name; ++i) {
    const std::string spare = spare_name(name);
    if (spare.empty()) break;
    code = rename_no_replace(dir, aside, dir, spare, {}, rec, nullptr, nullptr, &spare, spare_name);
    if (code == 0) {
      rec.forget(aside, EntryKind::kAside);
      return {spare, true};
    }
  }
  return {aside, taken};
}

// How the last step of a removal ended: 0 with the file left to settle (or settled), else the
// refusal and where the file stands in its folder.
struct LastStep {
  int code = 0;
  NameBack left;
};

// `st` and `was` describe one state of a file: every write and every change of its attributes
// moves the change time, which a disk that numbers its files anew may not keep across a mount.
bool same_state(const struct stat& st, const AsideState& was, bool by_name) {
  return was.known && st.st_size == was.size && same_time(st.st_mtim, was.mtime) &&
         (by_name || same_time(st.st_ctim, was.ctime));
}

AsideState aside_state(const struct stat& st) { return {true, st.st_size, st.st_mtim, st.st_ctim}; }

// Waits, up to `wait`, for every writer of the open file `fd` to let it go.
void wait_for_writers(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    ReadLease probe(fd);
    if (probe.take() != kSourceOpenForWriting || std::chrono::steady_clock::now() >= until) return;
    probe.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The settling of the set-aside file `fd`, named `aside` in `dir`, under `lease` (held, or not
// to be had at all, where no writer can be seen either way).
Settled settle_held(int dir, const std::string& aside, int fd, ReadLease& lease, const SettleTerms& terms) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return {SettleEnd::kFailed, {}, errno};
  if (!names_file(dir, aside, fd)) return {SettleEnd::kGone, {}, 0};
  bool unchanged = same_state(now, terms.was, terms.entry.by_name);
  // A write within one tick of the clock that stamps files leaves their times as they were: where
  // the bytes copied are known, they decide too.
  if (!terms.content_sha256.empty() && (unchanged || !terms.was.known || now.st_size == terms.was.size)) {
    unchanged = hashes_to(fd, terms.content_sha256) == 0;
  }
  if (unchanged) {
    const bool leased = lease.intact();
    if (::unlinkat(dir, aside.c_str(), 0) != 0) return {SettleEnd::kFailed, {}, errno};
    struct stat after {};
    // An open that found the name right before the unlink may have reached the file since. The
    // unlink itself moves the change time.
    if ((!leased || lease.intact()) && ::fstat(fd, &after) == 0 && after.st_size == now.st_size &&
        same_time(after.st_mtim, now.st_mtim)) {
      return {SettleEnd::kRemoved, {}, 0};
    }
    // A user-space driver keeps an open file that lost its name under a hidden one of its own, in
    // sight, for as long as it is open: nothing is lost there.
    if (served_by_user_space_driver(fd)) return {SettleEnd::kRemoved, {}, 0};
    lease.release();
    wait_for_writers(fd, terms.writer_wait);
    std::string back = write_back(fd, dir, terms.name, terms.spare_name);
    if (back.empty()) return {SettleEnd::kFailed, {}, EEXIST};
    return {SettleEnd::kWrittenBack, std::move(back), 0};
  }
  // A save reached it: it gets a visible name of its own, the file itself renamed; told by whoever
  // keeps its record.
  if (terms.only_if_unchanged) return {SettleEnd::kWriterHolds, {}, 0};
  std::string candidate = terms.name;
  for (int i = 0; i < kTempNameTries && !candidate.empty(); ++i) {
    if (terms.naming && !terms.naming(candidate)) return {SettleEnd::kFailed, {}, kNotRecorded};
    const int code = rename_no_replace(dir, aside, dir, candidate, {}, Recorder(nullptr, EntryFolder::kSource),
                                       nullptr, &now);
    if (code == 0) return {SettleEnd::kNamedBack, std::move(candidate), 0};
    if (code != EEXIST) return {SettleEnd::kFailed, {}, code};
    if (!terms.spare_name) break;
    candidate = terms.spare_name(terms.name);
  }
  return {SettleEnd::kFailed, {}, EEXIST};
}

// The last step of a removal: under a read lease on the open file `fd` (which `st` describes),
// `name` is set aside under a private name, so that no open still to find the file by its name can
// reach it, while one that found it already reaches the lease, which is let go at once. Once the
// set-aside file is the held one and `before_settling` (when given) answers 0, it is left to
// settle, recorded with `copy_name` (see EntryLedger::settling); where nothing settles it later,
// or the test seam says its time is over, it is settled here. Otherwise its name is put back (see
// put_back).
LastStep remove_held_file(int dir, const std::string& name, int fd, const struct stat& st, const MoveStepNote& note,
                          const SpareName& spare_name, const Recorder& rec,
                          const std::function<int()>& before_settling = {}, const std::string& copy_name = {}) {
  ReadLease lease(fd);
  if (const int code = lease.take(); code != 0) return {code, {name}};
  if (const int code = unchanged_since(fd, st); code != 0) return {code, {name}};
  // A writer's open that broke the lease already: the file is being written.
  if (const int code = lease.unbroken(); code != 0) return {code, {name}};
  std::string aside;
  if (const int code = set_aside(dir, name, st, aside, note, rec); code != 0) return {code, {name}};
  note_step(note, "source set aside");
  // Not compared with `st` again: the renaming itself moves the change time.
  int code = !names_file(dir, aside, fd) ? kMoveSourceReplaced : 0;
  if (code == 0 && before_settling) code = before_settling();
  struct stat now {};
  if (code == 0 && ::fstat(fd, &now) != 0) code = errno;
  AsideState state = aside_state(now);
  // A writer let through since may have written before the state was taken.
  if (!lease.intact()) state.known = false;
  if (code == 0 && !rec.settling(aside, state, copy_name)) code = kNotRecorded;
  if (code != 0) {
    lease.release();
    return {code, put_back(dir, aside, name, spare_name, rec)};
  }
  if (rec.settles_later() && !g_pretend_settling_time_over.load()) {
    note_step(note, "source left to settle");
    return {};
  }
  SettleTerms terms;
  terms.was = state;
  terms.name = name;
  terms.spare_name = spare_name;
  terms.only_if_unchanged = rec.settles_later();
  terms.entry.by_name = renumbers_files_of(dir);
  const Settled settled = settle_held(dir, aside, fd, lease, terms);
  if (settled.end == SettleEnd::kWrittenBack) {
    rec.forget(aside, EntryKind::kSettling);
  } else if (settled.end == SettleEnd::kRemoved || settled.end == SettleEnd::kGone) {
    rec.forget(aside, EntryKind::kSettling);
    note_step(note, "source removed");
  }
  return {};
}

}  // namespace

int move_file_by_link(const std::string& from, const std::string& to) {
  UniqueFd source;
  struct stat held {};
  if (const int code = hold_regular_file(AT_FDCWD, from, source, held); code != 0) return code;
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return errno;
  return finish_link(AT_FDCWD, from, AT_FDCWD, to, held, nullptr);
}

int move_file_no_replace_code(const std::string& from, const std::string& to) {
  return rename_no_replace(AT_FDCWD, from, AT_FDCWD, to, {}, Recorder(nullptr, EntryFolder::kTarget), nullptr, nullptr,
                           &from);
}

std::string move_failure_text(int code) {
  switch (code) {
    case kSourceChangedDuringMove:
      return "文件在移动时被其他程序修改";
    case kSourceOpenForWriting:
      return "文件正被其他程序写入";
    case kSourceNotVerifiable:
      return "无法校验文件内容";
    case kMoveSourceReplaced:
      return "文件在移动时被替换";
    case kSourceNotLeasable:
      return "无法确认没有其他程序正在写入此文件";
    case kKeptNameNotSeparate:
      return "保留的文件名与要删除的文件名指向同一文件";
    case kNotRecorded:
      return "无法记录文件操作";
    default:
      return errno_text(code);
  }
}

Status move_file_no_replace(const std::string& from, const std::string& to) {
  const int code = move_file_no_replace_code(from, to);
  if (code != 0) return error(move_failure_text(code));
  return ok_status();
}

int move_between_folders(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                         const MoveStepNote& note, std::string_view expected_sha256, const CopyTerms& terms) {
  if (!g_pretend_cross_file_systems.load()) {
    const Recorder rec(terms.ledger, EntryFolder::kTarget);
    Renamed renamed;
    const int code = rename_no_replace(from_dir, from_name, to_dir, to_name, note, rec, &rec, nullptr, &from_name,
                                       terms.spare_name, &renamed);
    if (!renamed.written_back.empty() && renamed.written_back != from_name) {
      if (terms.kept_as != nullptr) *terms.kept_as = renamed.written_back;
      if (terms.name_taken != nullptr) *terms.name_taken = renamed.name_taken;
    }
    if (code != EXDEV) return code;
  }
  return copy_between_file_systems(from_dir, from_name, to_dir, to_name, note, expected_sha256, terms);
}

bool moves_copy_between(int from_dir, int to_dir) {
  if (g_pretend_cross_file_systems.load()) return true;
  struct statx from {}, to {};
  if (::statx(from_dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &from) != 0 ||
      ::statx(to_dir, "", AT_EMPTY_PATH, STATX_MNT_ID, &to) != 0) {
    return true;  // not knowing, a copy cannot be ruled out
  }
  if (from.stx_dev_major != to.stx_dev_major || from.stx_dev_minor != to.stx_dev_minor) return true;
  return (from.stx_mask & to.stx_mask & STATX_MNT_ID) != 0 && from.stx_mnt_id != to.stx_mnt_id;
}

namespace {

// A new, empty, owner-only file under a temporary name (is_move_temp_name) in `dir`, recorded
// (with `size`, the most it will hold) before it is created exclusively and known by its identity
// right after; answers 0 with its name and writing descriptor, or the errno or kNotRecorded.
int create_temporary_copy(int dir, std::string& name, UniqueFd& fd, off_t size, const Recorder& rec) {
  for (int i = 0; i < kTempNameTries; ++i) {
    name = random_name(kTempPrefix);
    if (!rec.before_create(name, EntryKind::kTemporary, nullptr, size)) return kNotRecorded;
    fd = UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      const int code = errno;
      rec.forget(name, EntryKind::kTemporary);
      if (code != EEXIST) return code;
      continue;
    }
    struct stat made {};
    int code = ::fstat(fd.get(), &made) != 0 ? errno : 0;
    if (code == 0 && !rec.created(name, EntryKind::kTemporary, made)) code = kNotRecorded;
    if (code == 0) return 0;
    rec.remove(dir, name, EntryKind::kTemporary);
    return code;
  }
  return EEXIST;
}

// Swaps the copy's writing descriptor for a reading one and asks for a read lease on it: a file
// system that grants none there would refuse every later move of the copy. 0, or the refusal.
int copy_takes_lease(int to_dir, const std::string& temp, UniqueFd& copy) {
  UniqueFd reading(::openat(to_dir, temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (reading.get() < 0) return errno;
  // The descriptor opened must be the copy written, not what took the name since.
  struct stat written {}, opened {};
  if (::fstat(copy.get(), &written) != 0 || ::fstat(reading.get(), &opened) != 0 ||
      written.st_dev != opened.st_dev || written.st_ino != opened.st_ino) {
    return kMoveSourceReplaced;
  }
  // Our own writing descriptor would count as a writer.
  copy = std::move(reading);
  if (g_pretend_copy_lease_refused.load() != 0) return kSourceNotLeasable;
  return ReadLease(copy.get()).take() == 0 ? 0 : kSourceNotLeasable;
}

}  // namespace

int copy_between_file_systems(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                              const MoveStepNote& note, std::string_view expected_sha256, const CopyTerms& terms) {
  const UniqueFd source(::openat(from_dir, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (source.get() < 0) return errno;
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  // Checked again by the naming below; this spares a copy that could never be named.
  struct stat target {};
  if (::fstatat(to_dir, to_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  // A file open for writing elsewhere can change under the copy at any moment, and one whose
  // writers cannot be seen could not be removed safely at the end. The lease is let go at once:
  // held through the copy it would make every writer wait, and the comparisons below catch what a
  // writer opening later does.
  if (const int code = ReadLease(source.get()).take(); code != 0) return code;

  const Recorder at_target(terms.ledger, EntryFolder::kTarget);
  const Recorder at_source = at_target.in(EntryFolder::kSource);
  std::string temp;
  UniqueFd copy;
  if (const int code = create_temporary_copy(to_dir, temp, copy, st.st_size, at_target); code != 0) return code;
  note_step(note, "copy created");

  // Until the source is gone, any failure takes the copy away, under whichever name it has, and
  // only while that name is still the copy.
  auto discard = [&](const std::string& name, EntryKind kind, int code) {
    if (names_file(to_dir, name, copy.get())) {
      at_target.remove(to_dir, name, kind);
    } else {
      at_target.forget(name, kind);
    }
    return code;
  };
  if (const int code = fill_copy(source.get(), st, copy.get(), expected_sha256, terms.access); code != 0) {
    return discard(temp, EntryKind::kTemporary, code);
  }
  if (const int code = copy_takes_lease(to_dir, temp, copy); code != 0) return discard(temp, EntryKind::kTemporary, code);
  if (const int code = unchanged_since(source.get(), st); code != 0) return discard(temp, EntryKind::kTemporary, code);
  note_step(note, "copy written");
  struct stat copied {};
  if (::fstat(copy.get(), &copied) != 0) return discard(temp, EntryKind::kTemporary, errno);
  if (!at_target.before_create(to_name, EntryKind::kCopy, &copied, copied.st_size)) {
    return discard(temp, EntryKind::kTemporary, kNotRecorded);
  }
  // Another program's file that takes the target name right after the rename stays there; the
  // copy, which then has no name, is only a copy.
  if (const int code = rename_no_replace(to_dir, temp, to_dir, to_name, reservations_of(note), at_target, nullptr,
                                         &copied);
      code != 0) {
    at_target.forget(to_name, EntryKind::kCopy);
    return discard(temp, EntryKind::kTemporary, code);
  }
  at_target.forget(temp, EntryKind::kTemporary);
  note_step(note, "copy named");
  if (::fsync(to_dir) != 0) {
    const int code = errno;
    discard(to_name, EntryKind::kCopy, code);
    ::fsync(to_dir);
    return code;
  }
  note_step(note, "copy folder synced");
  // Only the file that was copied is set aside to go, not one put under its name since; from then
  // on the copy is the file itself.
  const LastStep last =
      remove_held_file(from_dir, from_name, source.get(), st, note, terms.spare_name, at_source, {}, to_name);
  if (last.code != 0) {
    if (last.left.name != from_name && terms.kept_as != nullptr) *terms.kept_as = last.left.name;
    if (terms.name_taken != nullptr) *terms.name_taken = last.left.taken;
    // Under a private name the source would be hidden: the copy then stays beside it (both
    // recorded, for the undo).
    if (is_set_aside_name(last.left.name)) {
      if (terms.copy_left != nullptr) *terms.copy_left = true;
    } else {
      discard(to_name, EntryKind::kCopy, last.code);
      ::fsync(to_dir);
    }
    ::fsync(from_dir);
    return last.code;
  }
  at_target.forget(to_name, EntryKind::kCopy);
  // The file is whole at the target already: a failed sync here does not undo the move.
  ::fsync(from_dir);
  return 0;
}

bool is_move_temp_name(std::string_view name) {
  return has_private_form(name, kTempPrefix) || has_private_form(name, kAsidePrefix);
}

bool is_set_aside_name(std::string_view name) { return has_private_form(name, kAsidePrefix); }

namespace {

// The regular files of the open folder `dir` whose names `wanted` accepts.
std::vector<std::string> regular_files_named(int dir, bool (*wanted)(std::string_view)) {
  std::vector<std::string> found;
  (void)list_folder(dir, found);
  std::erase_if(found, [dir, wanted](const std::string& name) {
    struct stat st {};
    return !wanted(name) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode);
  });
  return found;
}

}  // namespace

std::vector<std::string> set_aside_names(int dir) { return regular_files_named(dir, is_set_aside_name); }

int remove_second_copy(int dir, const std::string& name, std::string_view expected_sha256, int kept_dir,
                       const std::string& kept_name, const CopyTerms& terms) {
  const Recorder rec(terms.ledger, EntryFolder::kSource);
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  struct stat kept {};
  if (::fstatat(kept_dir, kept_name.c_str(), &kept, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  auto report = [&](const LastStep& last) {
    if (last.code != 0 && last.left.name != name) {
      if (terms.kept_as != nullptr) *terms.kept_as = last.left.name;
      if (terms.name_taken != nullptr) *terms.name_taken = last.left.taken;
    }
    return last.code;
  };
  if (kept.st_dev != st.st_dev || kept.st_ino != st.st_ino) {
    if (const int code = hashes_to(fd.get(), expected_sha256); code != 0) return code;
    // The kept file must still stand under its name, unchanged, at the instant this one goes.
    const auto still_kept = [&]() -> int {
      struct stat now {};
      const bool kept_still = ::fstatat(kept_dir, kept_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                              now.st_dev == kept.st_dev && now.st_ino == kept.st_ino && now.st_size == kept.st_size &&
                              same_time(now.st_mtim, kept.st_mtim);
      return kept_still ? 0 : kKeptNameNotSeparate;
    };
    return report(remove_held_file(dir, name, fd.get(), st, {}, terms.spare_name, rec, still_kept));
  }
  // Another name of the kept file: its bytes stay under that one, whoever writes to them, as long
  // as that name is still there once this one is set aside. The same entry reached by another
  // spelling goes with this name, and a file with a single link would lose its last one.
  std::string aside;
  if (const int code = set_aside(dir, name, st, aside, {}, rec); code != 0) return code;
  int code = !names_file(dir, aside, fd.get()) ? kMoveSourceReplaced : 0;
  if (code == 0 && hashes_to(fd.get(), expected_sha256) != 0) code = kKeptNameNotSeparate;
  struct stat now {};
  // Looked at again right before the unlink: the kept name still a name of its own of this file.
  if (code == 0 && !(::fstat(fd.get(), &now) == 0 && now.st_nlink >= 2 && names_held_file(kept_dir, kept_name, st))) {
    code = kKeptNameNotSeparate;
  }
  if (code == 0 && ::unlinkat(dir, aside.c_str(), 0) == 0) {
    rec.forget(aside, EntryKind::kAside);
    return 0;
  }
  if (code == 0) code = errno;
  return report({code, put_back(dir, aside, name, terms.spare_name, rec)});
}

namespace {

// True when the regular file `st` describes is the entry a record names. Its disk was checked
// first, and a disk plugged in again gets another device number: the inode number alone decides.
bool is_recorded_entry(const struct stat& st, const OwnEntry& entry) {
  if (!S_ISREG(st.st_mode)) return false;
  if (entry.by_name) return true;
  return entry.identity && st.st_ino == entry.identity->ino;
}

}  // namespace

int remove_own_entry(int dir, const std::string& name, const OwnEntry& entry, bool only_empty) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  bool ours = S_ISREG(st.st_mode) && (!only_empty || st.st_size == 0);
  if (ours && entry.by_name) {
    ours = !entry.size || st.st_size <= *entry.size;
  } else if (ours) {
    ours = entry.identity ? is_recorded_entry(st, entry) : st.st_size == 0 && st.st_uid == ::geteuid();
  }
  if (!ours) return EEXIST;
  // Looked at once more by its handle: the name must still be the entry judged ours.
  if (!names_held_file(dir, name, st)) return EEXIST;
  return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
}

int give_name_back(int dir, const std::string& aside, const OwnEntry& entry, const std::string& name,
                   const SpareName& spare_name, std::string& now_named, bool& name_taken, const EntryLedger* ledger) {
  now_named.clear();
  name_taken = false;
  UniqueFd held;
  struct stat st {};
  if (const int code = hold_regular_file(dir, aside, held, st); code != 0) {
    // Something else under the private name (a folder, a link) is not ours either.
    return code == ENOENT || code == ELOOP || code == EISDIR || code == EINVAL ? 0 : code;
  }
  if (!is_recorded_entry(st, entry)) return 0;
  // A put back by link cut off after the link: the name is the file already.
  if (names_held_file(dir, name, st)) {
    now_named = name;
    return ::unlinkat(dir, aside.c_str(), 0) == 0 ? 0 : errno;
  }
  const NameBack back = put_back(dir, aside, name, spare_name, Recorder(ledger, EntryFolder::kSource));
  now_named = back.name;
  name_taken = back.taken;
  return back.name == aside ? EEXIST : 0;
}

int remove_own_copy(int dir, const std::string& name, const OwnEntry& entry, std::string_view expected_sha256,
                    const EntryLedger* ledger) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT || errno == ELOOP ? 0 : errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!is_recorded_entry(st, entry) || (entry.by_name && entry.size && st.st_size != *entry.size)) return 0;
  if (const int code = hashes_to(fd.get(), expected_sha256); code != 0) return code;
  return remove_held_file(dir, name, fd.get(), st, {}, {}, Recorder(ledger, EntryFolder::kSource)).code;
}

void pretend_moves_cross_file_systems(bool on) { g_pretend_cross_file_systems.store(on); }

void pretend_rename_no_replace_missing(bool on) { g_pretend_rename_no_replace_missing.store(on); }

void pretend_links_missing(bool on) { g_pretend_links_missing.store(on); }

Settled settle_set_aside(int dir, const std::string& aside, const SettleTerms& terms) {
  const UniqueFd fd(::openat(dir, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int code = errno;
    return code == ENOENT || code == ELOOP || code == ENXIO ? Settled{SettleEnd::kGone, {}, 0}
                                                            : Settled{SettleEnd::kFailed, {}, code};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {SettleEnd::kFailed, {}, errno};
  if (!is_recorded_entry(st, terms.entry)) return {SettleEnd::kGone, {}, 0};
  ReadLease lease(fd.get());
  // Where no lease can be had at all, no writer can be seen either: what it holds now decides.
  if (lease.take() == kSourceOpenForWriting) return {SettleEnd::kWriterHolds, {}, 0};
  return settle_held(dir, aside, fd.get(), lease, terms);
}

void pretend_settling_time_over(bool on) { g_pretend_settling_time_over.store(on); }

void pretend_copy_lease_refused(int code) { g_pretend_copy_lease_refused.store(code); }

void hook_after_rename(std::function<void(int dir, const std::string& name)> hook) { g_after_rename = std::move(hook); }

}  // namespace quorvane
