#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <mutex>
#include <set>

#include "platform/errno_text.h"
#include "platform/unique_fd.h"

namespace quorvane {

namespace {

// The paths whose locks this process holds; their descriptors are never closed.
std::mutex g_held_mutex;
std::set<std::string>& held_locks() {
  static auto* held = new std::set<std::string>();
  return *held;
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

}  // namespace quorvane
