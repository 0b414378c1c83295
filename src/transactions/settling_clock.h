// When the next recorded source is due to settle, and the wait for that time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace quorvane {

// Times are milliseconds of the system clock, as the journal keeps them.
class SettlingClock {
 public:
  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

  // A source is due at `at_ms`: a wait for a later time ends then instead.
  void note(std::int64_t at_ms);
  // True once a noted time is over.
  bool due() const;
  // Waits until the earliest noted time is over, looking again at every note and at least once
  // a minute (the system clock may be set meanwhile): true then, false once stopped.
  bool wait_due();
  // The times that are over are taken: the pass about to run settles them.
  void take_due();
  // Ends every wait for good.
  void stop();

  static std::int64_t now_ms();

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::int64_t next_ = kNever;
  bool stopped_ = false;
};

}  // namespace quorvane
