// File access shared by the hash and the extractors: regular files only, bounded reads.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "platform/errno_text.h"
#include "platform/unique_fd.h"
#include "records/result.h"

namespace quorvane::parsers {

using quorvane::errno_text;

using quorvane::UniqueFd;

// Opens `path` read-only, only when it is a regular file: a folder, FIFO or device is refused
// before any read (a FIFO would block forever). The failure is the bare OS text.
struct RegularFile {
  UniqueFd fd;
  struct stat info {};
};
Result<RegularFile> open_regular_file(const std::string& path);

// Reads from the current position until end of file or until `cap` bytes have arrived,
// whichever comes first; never asks for more than `cap` bytes in all. `size_hint` sizes the
// first allocation. The failure is the bare OS text.
Result<std::string> read_at_most(int fd, std::size_t cap, std::size_t size_hint);

}  // namespace quorvane::parsers
