// The operating system's own wording for an errno value.
#pragma once

#include <string>

namespace quorvane {

// strerror's text for `code`, safe to call from any thread.
std::string errno_text(int code);

}  // namespace quorvane
