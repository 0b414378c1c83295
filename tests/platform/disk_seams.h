// Scoped settings of the disk identity's test seams: the superblock read answered by the test, as
// by a device that fails or gives no answer at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/disk_identity.h"

namespace quorvane::testing {

// While alive, each read of a superblock answers as `read` does (see replace_superblock_read), and
// a check waits `wait` for it (zero: the usual time).
class SuperblockReadAs {
 public:
  explicit SuperblockReadAs(std::function<std::optional<std::string>(const std::string& source)> read,
                            std::chrono::milliseconds wait = {}) {
    replace_superblock_read(std::move(read));
    set_superblock_wait(wait);
  }
  ~SuperblockReadAs() {
    replace_superblock_read({});
    set_superblock_wait({});
  }
  SuperblockReadAs(const SuperblockReadAs&) = delete;
  SuperblockReadAs& operator=(const SuperblockReadAs&) = delete;
};

// A superblock read that answers only once told to, as a device that hangs until then; it counts
// the reads begun. Its state is shared with the reading threads, which may outlive it; it answers
// "cannot be read" when it goes unanswered.
class HangingRead {
 public:
  HangingRead() : state_(std::make_shared<State>()) {}
  ~HangingRead() { answer(std::nullopt); }
  HangingRead(const HangingRead&) = delete;
  HangingRead& operator=(const HangingRead&) = delete;

  std::function<std::optional<std::string>(const std::string&)> read() const {
    return [state = state_](const std::string&) {
      std::unique_lock<std::mutex> held(state->lock);
      ++state->begun;
      state->told.wait(held, [&] { return state->answered; });
      return state->answer;
    };
  }
  // From now on every read answers `uuid` ("" for none; nothing: it cannot be read).
  void answer(std::optional<std::string> uuid) {
    std::lock_guard<std::mutex> held(state_->lock);
    if (state_->answered) return;
    state_->answered = true;
    state_->answer = std::move(uuid);
    state_->told.notify_all();
  }
  int begun() const {
    std::lock_guard<std::mutex> held(state_->lock);
    return state_->begun;
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable told;
    bool answered = false;
    std::optional<std::string> answer;
    int begun = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::testing
