#include "platform/errno_text.h"

#include <string.h>

namespace quorvane {

std::string errno_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns either `buffer` or a static string; both are fine to copy.
  return std::string(strerror_r(code, buffer, sizeof buffer));
}

}  // namespace quorvane
