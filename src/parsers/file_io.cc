/*
 * Opens a path only when it is a regular file and reads a descriptor up to a byte cap; each
 * failure carries the bare OS error text.
 */
#include "parsers/file_io.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace quorvane::parsers {

Result<RegularFile> open_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return error(errno_text(errno));
  RegularFile file;
  file.fd = UniqueFd(fd);
  // The descriptor already belongs to `file.fd`, so this return and the two refusals below close
  // it.
  if (::fstat(fd, &file.info) != 0) return error(errno_text(errno));
  if (S_ISDIR(file.info.st_mode)) return error(errno_text(EISDIR));
  if (!S_ISREG(file.info.st_mode)) return error("Not a regular file");
  return file;
}

Result<std::string> read_at_most(int fd, std::size_t cap, std::size_t size_hint) {
  std::string data;
  // The first allocation is at least 4096 bytes but never more than `cap`: a hint of 0 with a cap
  // of 100 gives 100, and a cap of 0 returns an empty string without reading.
  data.resize(std::min(cap, std::max<std::size_t>(size_hint, 4096)));
  std::size_t got = 0;
  while (got < cap) {
    // Doubling keeps the number of resizes logarithmic, clamped so the buffer never exceeds `cap`.
    if (got == data.size()) data.resize(std::min(cap, data.size() * 2));
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error(errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the unfilled tail of the last allocation.
  data.resize(got);
  return data;
}

}  // namespace quorvane::parsers
