// A listener for opens that wait for a permission check: the ground under the tests' fixtures that
// hold opens back from outside the program, each deciding on its own what a held open waits for.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errno_text.h"

namespace quorvane::testing {

// One place listened on: `path` with the fanotify mark `flags` (FAN_MARK_ADD is always given)
// for the events of `mask`.
struct ListenedPlace {
  std::filesystem::path path;
  unsigned int flags;
  std::uint64_t mask;
};

// Once start() has answered true, every event on `places` goes to `on_event` on the listener's
// thread, and the open it stands for is let through once that returns. When it cannot listen (not
// root, no fanotify here), start() is false and reason() says why. stop() ends the thread; closing
// the group's descriptor lets through any open still waiting. Its descriptors are inherited by
// forked children, which must have ended before it stops: while one keeps them, opens on the
// places wait with nobody to let them through. Once started it may be forked from.
class OpenListener {
 public:
  using OnEvent = std::function<void(const fanotify_event_metadata&)>;

  OpenListener() = default;
  ~OpenListener() { stop(); }
  OpenListener(const OpenListener&) = delete;
  OpenListener& operator=(const OpenListener&) = delete;

  bool start(const std::vector<ListenedPlace>& places, OnEvent on_event) {
    on_event_ = std::move(on_event);
    if (::geteuid() != 0) {
      reason_ = "holding opens for a permission check needs root";
      return false;
    }
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fan_ < 0) {
      reason_ = "fanotify_init failed here: " + errno_text(errno);
      return false;
    }
    for (const ListenedPlace& place : places) {
      if (::fanotify_mark(fan_, FAN_MARK_ADD | place.flags, place.mask, AT_FDCWD, place.path.c_str()) != 0) {
        reason_ = "fanotify_mark of " + place.path.string() + " failed here: " + errno_text(errno);
        stop();
        return false;
      }
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      reason_ = "pipe2 failed here: " + errno_text(errno);
      stop();
      return false;
    }
    listener_ = std::thread([this] { listen(); });
    // A process forked while the thread is still starting may inherit a lock it was taking (the
    // allocator's) and hang on it; once it listens it takes none.
    listening_.wait(false);
    return true;
  }

  bool listening() const { return listener_.joinable(); }
  const std::string& reason() const { return reason_; }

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

 private:
  void listen() {
    // Without this a sleep of 200 µs in a hold may overshoot by the default slack of 50 µs.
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
        on_event_(*event);
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fan_, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  }

  OnEvent on_event_;
  std::string reason_;
  int fan_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> listening_{false};
  std::thread listener_;
};

}  // namespace quorvane::testing
