/*
 * Retries ::write from where the last call stopped, so short writes and EINTR interruptions resume
 * rather than fail; returns 0 or an errno value.
 */
#include "platform/write_all.h"

#include <errno.h>
#include <unistd.h>

namespace quorvane {

int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace quorvane
