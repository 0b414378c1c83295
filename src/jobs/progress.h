// The application handle as the jobs see it: a sink for "quorvane-progress" events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr const char* kProgressEvent = "quorvane-progress";

// Sends one event (name, JSON payload) to every page. A failed send is the sink's own business:
// the jobs never look at it.
struct AppHandle {
  std::function<void(const std::string& event, const std::string& payload)> emit;
};

// Sends a progress event {phase, current, total}; an absent sink or a throwing one is ignored.
void emit_progress(const AppHandle& app, std::string_view phase, std::uint64_t current, std::uint64_t total);

}  // namespace quorvane
