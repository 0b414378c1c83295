#include "platform/file_move.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/errno_text.h"
#include "platform/extended_attributes.h"
#include "platform/random_bytes.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "records/bytes.h"

namespace quorvane {

namespace {

constexpr char kTempPrefix[] = ".quorvane-move-";
constexpr std::size_t kTempPrefixSize = sizeof kTempPrefix - 1;
constexpr std::size_t kTempHexDigits = 16;
constexpr int kTempNameTries = 8;
constexpr std::size_t kCopyBufferBytes = 256 * 1024;

std::atomic<bool> g_pretend_cross_file_systems{false};
std::atomic<bool> g_pretend_rename_no_replace_missing{false};

bool unsupported_by_file_system(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

void note_step(const MoveStepNote& note, std::string_view step) {
  if (note) note(step);
}

// True when `name` in `dir` is, not following a link, the file `held` describes.
bool names_held_file(int dir, const std::string& name, const struct stat& held) {
  struct stat at {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && at.st_dev == held.st_dev &&
         at.st_ino == held.st_ino;
}

// Opens the entry `name` of `dir` itself (a link is not followed) and requires a regular file:
// ELOOP for a link, EISDIR for a folder, EINVAL for anything else. The handle is kept open until
// the move is checked, so the file's inode number cannot pass to another file meanwhile.
int hold_regular_file(int dir, const std::string& name, UniqueFd& fd, struct stat& held) {
  fd = UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &held) != 0) return errno;
  if (S_ISREG(held.st_mode)) return 0;
  return S_ISLNK(held.st_mode) ? ELOOP : S_ISDIR(held.st_mode) ? EISDIR : EINVAL;
}

// link then unlink between two folders, of the held file only: a link of whatever took the source
// name since it was opened is taken away again, as is the new name when the unlink fails. linkat
// links a link itself, never what it points to, and cannot link a folder.
int link_then_unlink(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                     const struct stat& held) {
  if (::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) != 0) return errno;
  if (!names_held_file(to_dir, to_name, held) || !names_held_file(from_dir, from_name, held)) {
    ::unlinkat(to_dir, to_name.c_str(), 0);
    return kMoveSourceReplaced;
  }
  if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) {
    const int code = errno;
    ::unlinkat(to_dir, to_name.c_str(), 0);
    return code;
  }
  return 0;
}

// A rename that never replaces, between folders of one file system, of exactly the regular file
// the source name gives when it is opened.
int rename_no_replace(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                      const MoveStepNote& note = {}) {
  UniqueFd source;
  struct stat held {};
  if (const int code = hold_regular_file(from_dir, from_name, source, held); code != 0) return code;
  note_step(note, "source opened");
  int code = g_pretend_rename_no_replace_missing.load() ? EINVAL : 0;
  if (code == 0 && ::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) != 0) {
    code = errno;
  }
  if (code == 0) {
    if (names_held_file(to_dir, to_name, held)) return 0;
    // Another entry took the source name after it was opened and was moved in its place: it goes
    // back, never replacing whatever has come to the source name since.
    ::renameat2(to_dir, to_name.c_str(), from_dir, from_name.c_str(), RENAME_NOREPLACE);
    return kMoveSourceReplaced;
  }
  // Only "the file system cannot do this" falls back; EEXIST is a lost race, never retried.
  if (unsupported_by_file_system(code)) return link_then_unlink(from_dir, from_name, to_dir, to_name, held);
  return code;
}

std::string random_temp_name() {
  unsigned char bytes[kTempHexDigits / 2] = {};
  fill_random(bytes, sizeof bytes);
  std::string name = kTempPrefix;
  append_hex(name, bytes, sizeof bytes);
  return name;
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

// The new file's content (checked against `expected_sha256` unless it is empty), permissions,
// extended attributes and times as the source's, on disk before it is named.
int fill_copy(int source, const struct stat& st, int copy, std::string_view expected_sha256) {
  Sha256 sha;
  const bool verify = !expected_sha256.empty();
  if (verify && !sha.ready()) return kSourceNotVerifiable;
  if (const int code = copy_bytes(source, copy, verify ? &sha : nullptr); code != 0) return code;
  if (verify) {
    const std::string read = sha.finish_hex();
    if (read.empty()) return kSourceNotVerifiable;
    if (read != expected_sha256) return kSourceChangedDuringMove;
  }
  const mode_t mode = st.st_mode & 0777;
  if (::fchmod(copy, mode) != 0) return errno;
  // After the permissions: an access ACL set on the copy gives it its own permission bits.
  if (const int code = copy_extended_attributes(source, copy, mode); code != 0) return code;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(copy, times) != 0) return errno;
  if (::fsync(copy) != 0) return errno;
  return 0;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// 0 while the open source has the size and times it had when first seen; every write and every
// change of its attributes moves the change time.
int unchanged_since(int fd, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  const bool same = now.st_size == before.st_size && same_time(now.st_mtim, before.st_mtim) &&
                    same_time(now.st_ctim, before.st_ctim);
  return same ? 0 : kSourceChangedDuringMove;
}

// A read lease on the open source. The system grants it only while no descriptor anywhere has the
// file open for writing, and while it is held an open for writing waits until it is let go.
class ReadLease {
 public:
  explicit ReadLease(int fd) : fd_(fd) {}
  ~ReadLease() { release(); }
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;

  // kSourceOpenForWriting when a writer has the file open; else 0, with the lease held where the
  // file system grants leases to us (not where it has none, EINVAL, or the file is another
  // user's, EACCES).
  int take() {
    // A writer's open announces itself by a signal, SIGIO unless told otherwise, which would end
    // the process; SIGURG is ignored unless a handler is installed.
    if (::fcntl(fd_, F_SETSIG, SIGURG) != 0) return 0;
    if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
      held_ = true;
      return 0;
    }
    return errno == EAGAIN ? kSourceOpenForWriting : 0;
  }
  void release() {
    if (held_) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

// True when `name` in `dir` is still the very file `fd` holds open.
bool names_file(int dir, const std::string& name, int fd) {
  struct stat at {}, held {};
  return ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

}  // namespace

int move_file_by_link(const std::string& from, const std::string& to) {
  UniqueFd source;
  struct stat held {};
  if (const int code = hold_regular_file(AT_FDCWD, from, source, held); code != 0) return code;
  return link_then_unlink(AT_FDCWD, from, AT_FDCWD, to, held);
}

int move_file_no_replace_code(const std::string& from, const std::string& to) {
  return rename_no_replace(AT_FDCWD, from, AT_FDCWD, to);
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
                         const MoveStepNote& note, std::string_view expected_sha256) {
  const int code = g_pretend_cross_file_systems.load() ? EXDEV
                                                        : rename_no_replace(from_dir, from_name, to_dir, to_name, note);
  if (code != EXDEV) return code;
  return copy_between_file_systems(from_dir, from_name, to_dir, to_name, note, expected_sha256);
}

int copy_between_file_systems(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                              const MoveStepNote& note, std::string_view expected_sha256) {
  const UniqueFd source(::openat(from_dir, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (source.get() < 0) return errno;
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  // Checked again by the naming below; this spares a copy that could never be named.
  struct stat target {};
  if (::fstatat(to_dir, to_name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  // A file open for writing elsewhere can change under the copy at any moment. The lease is let go
  // at once: held through the copy it would make every writer wait, and the comparisons below
  // catch what a writer opening later does.
  if (const int code = ReadLease(source.get()).take(); code != 0) return code;

  std::string temp;
  UniqueFd copy;
  for (int i = 0; i < kTempNameTries && copy.get() < 0; ++i) {
    temp = random_temp_name();
    copy = UniqueFd(::openat(to_dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0 && errno != EEXIST) return errno;
  }
  if (copy.get() < 0) return EEXIST;
  note_step(note, "copy created");

  // Until the source is gone, any failure takes the copy away, under whichever name it has.
  auto discard = [&](const std::string& name, int code) {
    if (names_file(to_dir, name, copy.get())) ::unlinkat(to_dir, name.c_str(), 0);
    return code;
  };
  if (const int code = fill_copy(source.get(), st, copy.get(), expected_sha256); code != 0) return discard(temp, code);
  if (const int code = unchanged_since(source.get(), st); code != 0) return discard(temp, code);
  note_step(note, "copy written");
  if (const int code = rename_no_replace(to_dir, temp, to_dir, to_name); code != 0) return discard(temp, code);
  note_step(note, "copy named");
  if (::fsync(to_dir) != 0) {
    const int code = errno;
    discard(to_name, code);
    ::fsync(to_dir);
    return code;
  }
  note_step(note, "copy folder synced");
  // The last look, under the lease where one is granted, so that no writer opens the file
  // between the look and the removal. Only the file that was copied is removed, not one put under
  // its name since.
  ReadLease lease(source.get());
  int removed = lease.take();
  if (removed == 0) removed = unchanged_since(source.get(), st);
  if (removed == 0) {
    removed = names_file(from_dir, from_name, source.get()) ? (::unlinkat(from_dir, from_name.c_str(), 0) == 0 ? 0 : errno)
                                                            : ENOENT;
  }
  lease.release();
  if (removed != 0) {
    discard(to_name, removed);
    ::fsync(to_dir);
    return removed;
  }
  note_step(note, "source removed");
  // The file is whole at the target already: a failed sync here does not undo the move.
  ::fsync(from_dir);
  return 0;
}

bool is_move_temp_name(std::string_view name) {
  if (name.size() != kTempPrefixSize + kTempHexDigits || name.substr(0, kTempPrefixSize) != kTempPrefix) return false;
  for (char c : name.substr(kTempPrefixSize)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void remove_move_leftovers(int dir) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(entries)) {
    if (is_move_temp_name(entry->d_name)) found.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  for (const std::string& name : found) {
    struct stat st {};
    // Only a regular file: unlinkat never follows a link, and a folder of that name stays.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

void pretend_moves_cross_file_systems(bool on) { g_pretend_cross_file_systems.store(on); }

void pretend_rename_no_replace_missing(bool on) { g_pretend_rename_no_replace_missing.store(on); }

}  // namespace quorvane
