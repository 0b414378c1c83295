/*
 * Holds the earliest noted settling time under one mutex: wait_due sleeps until it passes, note
 * wakes it early for a sooner time, take_due clears a passed time before a pass runs, and stop
 * ends every wait.
 */
#include "transactions/settling_clock.h"

#include <algorithm>

namespace quorvane {

namespace {

// The longest a wait goes without looking at the clock again.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::minutes(1);

}  // namespace

std::int64_t SettlingClock::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void SettlingClock::note(std::int64_t at_ms) {
  {
    const std::lock_guard lock(mutex_);
    // A later time is dropped, since the earlier one already held ends the wait first.
    if (at_ms >= next_) return;
    next_ = at_ms;
  }
  wake_.notify_all();
}

bool SettlingClock::due() const {
  const std::lock_guard lock(mutex_);
  return next_ <= now_ms();
}

bool SettlingClock::wait_due() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return false;
    const std::int64_t now = now_ms();
    if (next_ <= now) return true;
    const auto until_due = next_ == kNever ? kLongestWait : std::chrono::milliseconds(next_ - now);
    // Capped at a minute so that a system clock set meanwhile is seen; with kNever the wait is
    // also that minute.
    wake_.wait_for(lock, std::min(until_due, kLongestWait));
  }
}

void SettlingClock::take_due() {
  const std::lock_guard lock(mutex_);
  if (next_ <= now_ms()) next_ = kNever;
}

void SettlingClock::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

}  // namespace quorvane
