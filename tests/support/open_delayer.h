// A listener that holds opens for a permission check before letting them through, as an on-access
// scanner does: such an open has taken its write access before it waits, and breaks a lease only
// once it is let through.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/errno_text.h"

namespace quorvane::testing {

// While alive, every open on the mount of `folder` by a process that `held` accepts (given its
// pid, asked on the listener's thread) waits `delay` from the listener's reading of it before it
// is let through; other opens are let through at once. When it cannot listen (not root, no
// fanotify here), ready() is false and reason() says why. Its descriptors are inherited by forked
// children, which must have ended before it goes: while one keeps them, opens on the mount wait
// with nobody to let them through. Once constructed it may be forked from.
class OpenDelayer {
 public:
  OpenDelayer(const std::string& folder, std::chrono::nanoseconds delay, std::function<bool(pid_t)> held)
      : delay_(delay), held_(std::move(held)) {
    if (::geteuid() != 0) {
      reason_ = "holding opens for a permission check needs root";
      return;
    }
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fan_ < 0) {
      reason_ = "fanotify_init failed here: " + errno_text(errno);
      return;
    }
    if (::fanotify_mark(fan_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, folder.c_str()) != 0) {
      reason_ = "fanotify_mark of " + folder + " failed here: " + errno_text(errno);
      stop();
      return;
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      reason_ = "pipe2 failed here: " + errno_text(errno);
      stop();
      return;
    }
    listener_ = std::thread([this] { listen(); });
    // A process forked while the thread is still starting may inherit a lock it was taking (the
    // allocator's) and hang on it; once it listens it takes none.
    listening_.wait(false);
  }
  ~OpenDelayer() { stop(); }
  OpenDelayer(const OpenDelayer&) = delete;
  OpenDelayer& operator=(const OpenDelayer&) = delete;

  // True while it listens; else reason() says why it could not.
  bool ready() const { return listener_.joinable(); }
  const std::string& reason() const { return reason_; }
  // How many opens have been held so far.
  int held_count() const { return held_count_.load(); }

 private:
  void listen() {
    // Without this a sleep of 200 µs may overshoot by the default slack of 50 µs.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    listening_.store(true);
    listening_.notify_one();
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{fan_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      ssize_t n = ::read(fan_, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, n);
           event = FAN_EVENT_NEXT(event, n)) {
        if (event->fd < 0) continue;  // an overflow notice; opens waiting for an answer are never dropped
        if ((event->mask & FAN_OPEN_PERM) != 0 && held_(event->pid)) {
          held_count_.fetch_add(1);
          sleep_for(delay_);
        }
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fan_, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  }

  // Sleeps `delay` from now, whatever signals come meanwhile.
  static void sleep_for(std::chrono::nanoseconds delay) {
    timespec until {};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    const long long ns = until.tv_nsec + delay.count();
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec = static_cast<long>(ns % 1000000000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }

  // Ends the listener; closing the group's descriptor lets through any open still waiting.
  void stop() {
    if (listener_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      listener_.join();
    }
    for (int* fd : {&fan_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  std::chrono::nanoseconds delay_;
  std::function<bool(pid_t)> held_;
  std::string reason_;
  int fan_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> held_count_{0};
  std::atomic<bool> listening_{false};
  std::thread listener_;
};

}  // namespace quorvane::testing
