// A listener that holds opens for a permission check before letting them through, as an on-access
// scanner does: such an open has taken its write access before it waits, and breaks a lease only
// once it is let through.
#pragma once

#include <sys/fanotify.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "support/open_listener.h"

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
    listener_.start({{folder, FAN_MARK_MOUNT, FAN_OPEN_PERM}}, [this](const fanotify_event_metadata& event) {
      if ((event.mask & FAN_OPEN_PERM) != 0 && held_(event.pid)) {
        held_count_.fetch_add(1);
        sleep_for(delay_);
      }
    });
  }
  OpenDelayer(const OpenDelayer&) = delete;
  OpenDelayer& operator=(const OpenDelayer&) = delete;

  // True while it listens; else reason() says why it could not.
  bool ready() const { return listener_.listening(); }
  const std::string& reason() const { return listener_.reason(); }
  // How many opens have been held so far.
  int held_count() const { return held_count_.load(); }

 private:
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

  std::chrono::nanoseconds delay_;
  std::function<bool(pid_t)> held_;
  std::atomic<int> held_count_{0};
  OpenListener listener_;  // last: its thread ends before what it reads goes
};

}  // namespace quorvane::testing
