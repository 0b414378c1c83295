// What an archive's central directory says about each entry's local header, so that an entry
// whose header disagrees is refused when it is opened instead of being read from the wrong place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::parsers {

struct CentralEntry {
  std::uint64_t header_offset;
  std::uint64_t compressed_size;
  std::string name;  // the raw bytes of the entry's name
  bool checkable;    // false when its 64-bit values are missing; its header is then left to the ZIP reader
};

// The central directory of the archive in `fd` (`size` bytes) that holds `expected` entries (as
// many as the ZIP reader found), entries in directory order; nothing when no such directory is
// where an end record says, in which case only the ZIP reader's own checks apply.
std::optional<std::vector<CentralEntry>> read_central_directory(int fd, std::uint64_t size, std::uint64_t expected);

// Nothing when the entry's local header has the local signature, the name of the central
// directory and room for its data inside the file; else the failure's text.
std::optional<std::string> check_local_header(int fd, std::uint64_t size, const CentralEntry& entry);

}  // namespace quorvane::parsers
