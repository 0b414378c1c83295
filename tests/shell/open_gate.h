// A gate on the opens of the files in some folders, which paces a job that reads them from
// outside the program: the open of each chosen file (counted in the order the files are first
// opened) waits until the test lets it through, so the test can look at the window while the job
// stands at a known step.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/errno_text.h"

namespace quorvane::testing {

// While alive, the first open of the n-th distinct file in `folders` (1-based; files directly in
// them) by another process waits when n is in `held`, until release(); other opens go through at
// once. When it cannot listen (not root, no fanotify here), ready() is false and reason() says why.
// Closing it lets every waiting open through.
class OpenGate {
 public:
  OpenGate(const std::vector<std::filesystem::path>& folders, std::set<int> held) : held_(std::move(held)) {
    if (::geteuid() != 0) {
      reason_ = "holding opens for a permission check needs root";
      return;
    }
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (fan_ < 0) {
      reason_ = "fanotify_init failed here: " + errno_text(errno);
      return;
    }
    for (const auto& folder : folders) {
      if (::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0) {
        reason_ = "fanotify_mark of " + folder.string() + " failed here: " + errno_text(errno);
        stop();
        return;
      }
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      reason_ = "pipe2 failed here: " + errno_text(errno);
      stop();
      return;
    }
    listener_ = std::thread([this] { listen(); });
  }
  ~OpenGate() { stop(); }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  bool ready() const { return listener_.joinable(); }
  const std::string& reason() const { return reason_; }

  // The number of the file whose open waits now, once one does within `timeout`; else none.
  std::optional<int> wait_held(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return holding_ != 0; })) return std::nullopt;
    return holding_;
  }
  // Lets the waiting open through.
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = 0;
    changed_.notify_all();
  }

 private:
  void listen() {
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
        if (event->fd < 0) continue;
        if (event->pid != ::getpid() && hold(event->fd)) {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return holding_ == 0 || stopping_; });
        }
        const fanotify_response allow{event->fd, FAN_ALLOW};
        (void)!::write(fan_, &allow, sizeof allow);
        ::close(event->fd);
      }
    }
  }

  // Counts a first open of a file; true when it is to wait.
  bool hold(int fd) {
    std::error_code ec;
    const std::string path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (ec || !seen_.insert(path).second) return false;
    const int number = static_cast<int>(seen_.size());
    if (!held_.contains(number)) return false;
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    holding_ = number;
    changed_.notify_all();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (listener_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      listener_.join();
    }
    for (int* fd : {&fan_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  const std::set<int> held_;
  std::set<std::string> seen_;  // the listener's own
  std::string reason_;
  int fan_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool stopping_ = false;
  std::thread listener_;
};

}  // namespace quorvane::testing
