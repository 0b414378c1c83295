#include "jobs/progress.h"

#include "records/json.h"
#include "records/records.h"

namespace quorvane {

void emit_progress(const AppHandle& app, std::string_view phase, std::uint64_t current, std::uint64_t total) {
  if (!app.emit) return;
  std::string payload;
  serialize_progress_payload(payload, ProgressPayload{std::string(phase), current, total});
  try {
    app.emit(kProgressEvent, payload);
  } catch (...) {
    // A failed send never stops a job.
  }
}

}  // namespace quorvane
