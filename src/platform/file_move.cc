#include "platform/file_move.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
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

constexpr std::string_view kTempPrefix = ".quorvane-move-";
constexpr std::string_view kAsidePrefix = ".quorvane-aside-";
constexpr std::size_t kTempHexDigits = 16;
constexpr int kTempNameTries = 8;
constexpr std::size_t kCopyBufferBytes = 256 * 1024;
// How long the last step of a removal waits, the file set aside and the lease held, for opens
// under way to reach the lease.
constexpr long kSettleNanoseconds = 100 * 1000;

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

// Where the copy cannot be given the source's owner or group, it stays ours.
bool ownership_refused(int code) { return code == EPERM || code == EINVAL || code == EOPNOTSUPP; }

// The source's owner and group where we may give them (root); else its group where we belong
// to it (the system lets the owner give a file only a group of its own). Answers 0 or the errno.
int keep_owner(int copy, const struct stat& st) {
  if (::fchown(copy, st.st_uid, st.st_gid) == 0) return 0;
  if (!ownership_refused(errno)) return errno;
  if (::fchown(copy, static_cast<uid_t>(-1), st.st_gid) == 0) return 0;
  return ownership_refused(errno) ? 0 : errno;
}

// The new file's content (checked against `expected_sha256` unless it is empty), owner,
// permissions, extended attributes and times as the source's, on disk before it is named.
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
  // Before the permissions: a change of owner clears the set-id bits.
  if (const int code = keep_owner(copy, st); code != 0) return code;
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

  // 0 with the lease held; kSourceOpenForWriting when a writer has the file open; kSourceNotLeasable
  // when the lease is refused for any other reason (the file is another user's, EACCES; its file
  // system has none, EINVAL): then no writer can be ruled out.
  int take() {
    // A writer's open announces itself by a signal, SIGIO unless told otherwise, which would end
    // the process; SIGURG is ignored unless a handler is installed.
    if (::fcntl(fd_, F_SETSIG, SIGURG) != 0) return kSourceNotLeasable;
    if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) {
      held_ = true;
      return 0;
    }
    return errno == EAGAIN ? kSourceOpenForWriting : kSourceNotLeasable;
  }
  // True while the lease is held and no writer's open waits for it: the system marks a lease that
  // an open is breaking as one being let go.
  bool unbroken() const { return held_ && ::fcntl(fd_, F_GETLEASE) == F_RDLCK; }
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

// Gives `name` of `dir` a new private name (is_set_aside_name) there, never replacing; answers 0
// and the name, or the errno.
int set_aside(int dir, const std::string& name, std::string& aside) {
  int code = EEXIST;
  for (int i = 0; i < kTempNameTries && code == EEXIST; ++i) {
    aside = random_name(kAsidePrefix);
    code = rename_no_replace(dir, name, dir, aside);
  }
  return code;
}

// The last step of a removal: under a read lease on the open file `fd` (which `st` describes),
// `name` is set aside under a private name, so that no open still to find the file by its name can
// reach it, while one that found it already waits on the lease, where it is seen. Only the held
// file, unchanged and awaited by no writer, is unlinked; otherwise its name is put back, never
// replacing. Answers 0 or the refusal; `put_back` says whether the name is as it was.
int remove_held_file(int dir, const std::string& name, int fd, const struct stat& st, const MoveStepNote& note,
                     bool& put_back) {
  put_back = true;
  ReadLease lease(fd);
  if (const int code = lease.take(); code != 0) return code;
  if (const int code = unchanged_since(fd, st); code != 0) return code;
  std::string aside;
  if (const int code = set_aside(dir, name, aside); code != 0) return code;
  note_step(note, "source set aside");
  // An open that found the file by its name just before it was set aside still has a few steps
  // to go before it waits on the lease; this pause lets it get there (or to this processor, when
  // it was waiting for it) before the lease is looked at.
  const timespec settle{0, kSettleNanoseconds};
  ::nanosleep(&settle, nullptr);
  // Not compared with `st` again: the renaming itself moves the change time.
  int code = !names_file(dir, aside, fd) ? kMoveSourceReplaced : !lease.unbroken() ? kSourceOpenForWriting : 0;
  if (code == 0 && ::unlinkat(dir, aside.c_str(), 0) == 0) return 0;
  if (code == 0) code = errno;
  // A name taken meanwhile is never replaced: the file then keeps its private name.
  put_back = rename_no_replace(dir, aside, dir, name) == 0;
  return code;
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
    case kSourceNotLeasable:
      return "无法确认没有其他程序正在写入此文件";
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
  // A file open for writing elsewhere can change under the copy at any moment, and one whose
  // writers cannot be seen could not be removed safely at the end. The lease is let go at once:
  // held through the copy it would make every writer wait, and the comparisons below catch what a
  // writer opening later does.
  if (const int code = ReadLease(source.get()).take(); code != 0) return code;

  std::string temp;
  UniqueFd copy;
  for (int i = 0; i < kTempNameTries && copy.get() < 0; ++i) {
    temp = random_name(kTempPrefix);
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
  // Only the file that was copied is removed, not one put under its name since.
  bool put_back = true;
  if (const int code = remove_held_file(from_dir, from_name, source.get(), st, note, put_back); code != 0) {
    // Without its name back the source has only its private one: the copy stays beside it.
    if (put_back) {
      discard(to_name, code);
      ::fsync(to_dir);
    }
    return code;
  }
  note_step(note, "source removed");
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
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return found;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return found;
  }
  while (const dirent* entry = ::readdir(entries)) {
    if (wanted(entry->d_name)) found.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  std::erase_if(found, [dir](const std::string& name) {
    struct stat st {};
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode);
  });
  return found;
}

bool is_copy_temp_name(std::string_view name) { return has_private_form(name, kTempPrefix); }

}  // namespace

void remove_move_leftovers(int dir) {
  // unlinkat never follows a link, and a folder of that name stays.
  for (const std::string& name : regular_files_named(dir, is_copy_temp_name)) ::unlinkat(dir, name.c_str(), 0);
}

std::vector<std::string> set_aside_names(int dir) { return regular_files_named(dir, is_set_aside_name); }

int remove_second_copy(int dir, const std::string& name, std::string_view expected_sha256, const struct stat* kept) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (kept != nullptr && kept->st_dev == st.st_dev && kept->st_ino == st.st_ino) {
    // Another name of the kept file: its bytes stay under that one, whoever writes to them.
    std::string aside;
    if (const int code = set_aside(dir, name, aside); code != 0) return code;
    int code = names_file(dir, aside, fd.get()) ? 0 : kMoveSourceReplaced;
    if (code == 0 && ::unlinkat(dir, aside.c_str(), 0) == 0) return 0;
    if (code == 0) code = errno;
    (void)rename_no_replace(dir, aside, dir, name);
    return code;
  }
  if (const int code = hashes_to(fd.get(), expected_sha256); code != 0) return code;
  bool put_back = true;
  return remove_held_file(dir, name, fd.get(), st, {}, put_back);
}

void pretend_moves_cross_file_systems(bool on) { g_pretend_cross_file_systems.store(on); }

void pretend_rename_no_replace_missing(bool on) { g_pretend_rename_no_replace_missing.store(on); }

}  // namespace quorvane
