// What the native side sends to the page (answers, events, drag-and-drop), from any thread, kept in
// the order in which it was posted: one queue, drained on the main loop.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane {

struct PageDelivery {
  enum class Kind { answer, event, dragDrop };
  Kind kind;
  std::uint64_t callId;  // answer: the call it answers
  bool ok;               // answer: resolved (JSON text) or rejected (message text)
  std::string name;      // event: its name
  std::string text;      // the answer's JSON or message, the event's JSON payload
  std::uint64_t page = 0;  // answer: the page load that made the call
};

class DeliveryQueue {
 public:
  // `wake` asks the main loop to drain the queue soon; it is called at most once per drain.
  explicit DeliveryQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Thread-safe; never blocks for longer than the queue's own lock. An event carries a state: one
  // posted right behind a waiting event of the same name replaces that event's payload in its place,
  // so nothing ever moves ahead of or behind an answer or another delivery.
  void post(PageDelivery delivery);
  // Everything waiting, oldest first; the next post wakes the loop again.
  std::vector<PageDelivery> take_all();

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<PageDelivery> items_;
  bool drain_pending_ = false;
};

}  // namespace quorvane
