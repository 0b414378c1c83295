#include "platform/copy_content.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/disk_kind.h"
#include "platform/extended_attributes.h"
#include "platform/file_move.h"
#include "platform/move_entries.h"
#include "platform/read_lease.h"
#include "platform/sha256.h"
#include "platform/write_all.h"

namespace quorvane {

namespace moves {

namespace {

constexpr std::size_t kCopyBufferBytes = 256 * 1024;

std::atomic<int> g_pretend_copy_lease_refused{0};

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

// The access a copy of the open file `source` (which `st` describes) is given: its own where its
// disk keeps permissions, so that what the user changed since wins; `recorded` (what it had before
// it was first moved) only where its disk makes them up. Bits that are no file's own (every bit
// set, or made up with nothing recorded) give no more than a new file of ours gets.
FileAccess access_for_copy(int source, const struct stat& st, const FileAccess* recorded) {
  const bool made_up = makes_modes_up(disk_kind_of(source));
  FileAccess access = recorded != nullptr && made_up ? *recorded : FileAccess{st.st_mode, st.st_uid, st.st_gid};
  access.mode &= 0777;
  if (access.mode == 0777 || (made_up && recorded == nullptr)) access.mode &= 0666 & ~process_umask();
  return access;
}

// A copy left in another group than its source's: its group is not the one the source let in, so
// it gets no more than others had.
mode_t limit_to_others(mode_t mode) { return (mode & ~static_cast<mode_t>(070)) | (mode & ((mode & 07) << 3)); }

}  // namespace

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

int unchanged_since(int fd, const struct stat& before) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  const bool same = now.st_size == before.st_size && same_time(now.st_mtim, before.st_mtim) &&
                    same_time(now.st_ctim, before.st_ctim);
  return same ? 0 : kSourceChangedDuringMove;
}

std::string write_back(int held, int dir, const std::string& name, const SpareName& spare_name) {
  struct stat st {};
  const std::string self = "/proc/self/fd/" + std::to_string(held);
  const UniqueFd reading(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (reading.get() < 0 || ::fstat(reading.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string candidate = name;
  for (int i = 0; i < kNameTries && !candidate.empty(); ++i) {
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

int create_temporary_copy(int dir, std::string& name, UniqueFd& fd, off_t size, const Recorder& rec) {
  for (int i = 0; i < kNameTries; ++i) {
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

}  // namespace moves

using namespace moves;

void pretend_copy_lease_refused(int code) { g_pretend_copy_lease_refused.store(code); }

}  // namespace quorvane
