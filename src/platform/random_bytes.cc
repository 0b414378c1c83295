/*
 * Fills a buffer with kernel random bytes through getrandom, advancing past each partial read and
 * retrying calls a signal interrupts.
 */
#include "platform/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace quorvane {

void fill_random(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace quorvane
