// One running program per data folder: an exclusive advisory lock held until the process ends.
#pragma once

#include <string>

#include "records/result.h"

namespace quorvane {

// Takes an exclusive lock on the file at `path` (created 0600 when missing, never removed) and
// keeps it until the process ends; the kernel drops it when the process dies, however it dies.
// True when this process holds it (a second call for the same path in the same process is true
// again), false when another process does. The failure text is strerror alone.
Result<bool> hold_process_lock(const std::string& path);

}  // namespace quorvane
