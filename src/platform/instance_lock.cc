#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/errno_text.h"
#include "platform/unique_fd.h"

namespace quorvane {

namespace {

// The byte a file lock covers: beyond the largest file the store can grow to, so no range the
// store's own locks take ever contains it, and where a file system makes record locks mandatory
// no stored byte is held from a reader.
constexpr off_t kFileLockOffset = off_t{1} << 62;

// Guards the sets and the map; the descriptors behind them are never closed.
std::mutex g_held_mutex;

// The paths whose lock files this process holds.
std::set<std::string>& held_locks() {
  static auto* held = new std::set<std::string>();
  return *held;
}

using FileIdentity = std::pair<dev_t, ino_t>;

// The files whose own locks this process holds. An identity cannot pass to another file while
// held: the descriptor kept open keeps the file alive.
std::set<FileIdentity>& held_files() {
  static auto* held = new std::set<FileIdentity>();
  return *held;
}

bool holds_file(const struct stat& st) { return held_files().count({st.st_dev, st.st_ino}) != 0; }

// The descriptor of each file whose lock another process held when it was asked for: the next ask
// tries it again, so that a start waiting for the lock keeps one descriptor open, not one per try.
std::map<FileIdentity, int>& refused_files() {
  static auto* refused = new std::map<FileIdentity, int>();
  return *refused;
}

// Takes the lock of the regular file `st` through its descriptor `fd`, which stays open.
Result<bool> lock_file_through(int fd, const struct stat& st) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = kFileLockOffset;
  range.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) {
      refused_files().emplace(FileIdentity{st.st_dev, st.st_ino}, fd);
      return false;
    }
    return error(errno_text(errno));
  }
  held_files().insert({st.st_dev, st.st_ino});
  refused_files().erase({st.st_dev, st.st_ino});
  return true;
}

}  // namespace

Result<bool> hold_process_lock(const std::string& path) {
  const std::lock_guard<std::mutex> lock(g_held_mutex);
  if (held_locks().count(path) != 0) return true;
  // Close-on-exec: a child that inherited the descriptor would share the lock and keep it after
  // this process is killed.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return error(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return error(errno_text(EINVAL));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return error(errno_text(errno));
  }
  (void)fd.release();
  held_locks().insert(path);
  return true;
}

Result<bool> hold_file_lock(const std::string& path) {
  const std::lock_guard<std::mutex> lock(g_held_mutex);
  // Held already: no second descriptor is opened (the lock is per open file, so a second one
  // would find it taken).
  struct stat seen {};
  if (::stat(path.c_str(), &seen) == 0) {
    if (holds_file(seen)) return true;
    const auto refused = refused_files().find({seen.st_dev, seen.st_ino});
    if (refused != refused_files().end()) return lock_file_through(refused->second, seen);
  }
  // Close-on-exec, as for the lock file; nonblocking, so a FIFO at the path cannot stall the start.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return error(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return error(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return error(errno_text(EINVAL));
  // From here on the descriptor stays open whatever the answer (see the header).
  const int kept = fd.release();
  if (holds_file(st)) return true;  // the path was switched to a held file since the look above
  return lock_file_through(kept, st);
}

}  // namespace quorvane
