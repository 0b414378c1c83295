// A gate on the opens of the files in some folders, which paces a job that reads them from
// outside the program: the open of each chosen file (counted in the order the files are first
// opened) waits until the test lets it through, so the test can look at the window while the job
// stands at a known step.
#pragma once

#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/open_listener.h"

namespace quorvane::testing {

// While alive, the first open of the n-th distinct file in `folders` (1-based; files directly in
// them) by another process waits when n is in `held`, until release(); other opens go through at
// once. When it cannot listen (not root, no fanotify here), ready() is false and reason() says why.
// Closing it lets every waiting open through.
class OpenGate {
 public:
  OpenGate(const std::vector<std::filesystem::path>& folders, std::set<int> held) : held_(std::move(held)) {
    std::vector<ListenedPlace> places;
    for (const auto& folder : folders) places.push_back({folder, 0, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD});
    listener_.start(places, [this](const fanotify_event_metadata& event) {
      if (event.pid != ::getpid() && hold(event.fd)) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return holding_ == 0 || stopping_; });
      }
    });
  }
  ~OpenGate() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    listener_.stop();
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  bool ready() const { return listener_.listening(); }
  const std::string& reason() const { return listener_.reason(); }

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

  const std::set<int> held_;
  std::set<std::string> seen_;  // the listener's own
  std::mutex mutex_;
  std::condition_variable changed_;
  int holding_ = 0;
  bool stopping_ = false;
  OpenListener listener_;  // last: its thread ends before what it reads goes
};

}  // namespace quorvane::testing
