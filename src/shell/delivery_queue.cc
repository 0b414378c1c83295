/*
 * A mutex-guarded queue of deliveries from posting threads to the page. post calls wake_ once per
 * drain cycle, and take_all empties the queue and re-arms the wake. An event that directly follows
 * an event of the same name only replaces that event's text.
 */
#include "shell/delivery_queue.h"

namespace quorvane {

void DeliveryQueue::post(PageDelivery delivery) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PageDelivery* last = items_.empty() ? nullptr : &items_.back();
    // Merging looks only at the last item, so ordering is kept. Event A then event A leaves one
    // item; event A, an answer, then event A leaves three.
    if (delivery.kind == PageDelivery::Kind::event && last != nullptr && last->kind == PageDelivery::Kind::event &&
        last->name == delivery.name) {
      last->text = std::move(delivery.text);
    } else {
      items_.push_back(std::move(delivery));
    }
    if (!drain_pending_) {
      drain_pending_ = true;
      wake = true;
    }
  }
  // wake_ runs after the lock is released. Only the post that set drain_pending_ calls it, until
  // take_all clears the flag.
  if (wake) wake_();
}

std::vector<PageDelivery> DeliveryQueue::take_all() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PageDelivery> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  drain_pending_ = false;
  return out;
}

}  // namespace quorvane
