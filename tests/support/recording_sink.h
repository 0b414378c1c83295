// An application handle that records every event it is given, for the jobs' tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jobs/progress.h"

namespace quorvane::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;
};

class RecordingSink {
 public:
  RecordingSink() : events_(std::make_shared<Events>()) {}

  AppHandle handle() const {
    auto events = events_;
    return AppHandle{[events](const std::string& name, const std::string& payload) {
      std::lock_guard<std::mutex> lock(events->mutex);
      events->list.push_back({name, payload});
    }};
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard<std::mutex> lock(events_->mutex);
    return events_->list;
  }
  // The payloads alone, e.g. {"phase":"scan","current":1,"total":3}.
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.payload);
    return out;
  }

 private:
  struct Events {
    std::mutex mutex;
    std::vector<RecordedEvent> list;
  };
  std::shared_ptr<Events> events_;
};

}  // namespace quorvane::testing
