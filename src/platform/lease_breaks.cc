#include "platform/lease_breaks.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quorvane {

namespace {

struct Breaks {
  std::mutex mutex;
  std::condition_variable started;
  std::vector<int> leased;  // descriptors whose leases are let go when broken
  pid_t thread = 0;         // the breaking thread, once it waits for signals
  bool starting = false;
};

Breaks* g_breaks = nullptr;

void before_fork() { g_breaks->mutex.lock(); }
void after_fork_in_parent() { g_breaks->mutex.unlock(); }
// A child has no breaking thread; the leases it inherits are its parent's.
void after_fork_in_child() {
  g_breaks->leased.clear();
  g_breaks->thread = 0;
  g_breaks->starting = false;
  g_breaks->mutex.unlock();
}

Breaks& breaks() {
  // Never destroyed: the thread outlives the statics at the process's end.
  static Breaks* all = [] {
    g_breaks = new Breaks;
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    return g_breaks;
  }();
  return *all;
}

// Standard signals do not queue: one signal may stand for several breaks, so every lease is
// looked at. A read lease being broken answers the type it is being broken to.
void breaking_thread() {
  sigset_t urgent;
  ::sigemptyset(&urgent);
  ::sigaddset(&urgent, SIGURG);
  ::pthread_sigmask(SIG_BLOCK, &urgent, nullptr);
  Breaks& all = breaks();
  {
    const std::lock_guard lock(all.mutex);
    all.thread = ::gettid();
    all.starting = false;
  }
  all.started.notify_all();
  for (;;) {
    siginfo_t info {};
    if (::sigwaitinfo(&urgent, &info) < 0) continue;
    const std::lock_guard lock(all.mutex);
    for (int fd : all.leased) {
      const int now = ::fcntl(fd, F_GETLEASE);
      if (now != F_RDLCK && now != F_WRLCK) (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
  }
}

}  // namespace

bool let_lease_go_when_broken(int fd) {
  Breaks& all = breaks();
  std::unique_lock lock(all.mutex);
  if (all.thread == 0 && !all.starting) {
    try {
      std::thread(breaking_thread).detach();
      all.starting = true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  all.started.wait(lock, [&all] { return all.thread != 0 || !all.starting; });
  if (all.thread == 0) return false;
  const f_owner_ex owner{F_OWNER_TID, all.thread};
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETOWN_EX, &owner) != 0) return false;
  all.leased.push_back(fd);
  return true;
}

void forget_lease_breaks(int fd) {
  Breaks& all = breaks();
  const std::lock_guard lock(all.mutex);
  const auto at = std::find(all.leased.begin(), all.leased.end(), fd);
  if (at != all.leased.end()) all.leased.erase(at);
}

}  // namespace quorvane
