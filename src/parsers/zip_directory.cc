#include "parsers/zip_directory.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace quorvane::parsers {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// Exactly `length` bytes at `offset`, or nothing.
std::optional<std::string> read_exactly(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::optional<std::vector<CentralEntry>> read_central_directory(int fd, std::uint64_t size) {
  if (size < kEndRecordSize) return std::nullopt;
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordSize + 0xFFFF));
  const std::uint64_t tail_start = size - tail_size;
  const std::optional<std::string> tail = read_exactly(fd, tail_start, tail_size);
  if (!tail) return std::nullopt;
  // The last end record whose comment reaches exactly to the end of the file.
  std::optional<std::size_t> end;
  for (std::size_t at = tail_size - kEndRecordSize + 1; at-- > 0;) {
    if (le32(*tail, at) == kEndSignature && at + kEndRecordSize + le16(*tail, at + 20) == tail_size) {
      end = at;
      break;
    }
  }
  if (!end) return std::nullopt;
  const std::uint32_t count = le16(*tail, *end + 10);
  const std::uint32_t directory_size = le32(*tail, *end + 12);
  const std::uint32_t directory_offset = le32(*tail, *end + 16);
  if (count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) return std::nullopt;
  if (static_cast<std::uint64_t>(directory_offset) + directory_size > tail_start + *end) return std::nullopt;
  const std::optional<std::string> directory = read_exactly(fd, directory_offset, directory_size);
  if (!directory) return std::nullopt;

  std::vector<CentralEntry> entries;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + kCentralHeaderSize > directory->size() || le32(*directory, at) != kCentralSignature) return std::nullopt;
    const std::uint32_t compressed = le32(*directory, at + 20);
    const std::size_t name_length = le16(*directory, at + 28);
    const std::size_t record = kCentralHeaderSize + name_length + le16(*directory, at + 30) + le16(*directory, at + 32);
    const std::uint32_t offset = le32(*directory, at + 42);
    if (at + record > directory->size()) return std::nullopt;
    entries.push_back({offset, compressed, directory->substr(at + kCentralHeaderSize, name_length),
                       compressed != 0xFFFFFFFF && offset != 0xFFFFFFFF});
    at += record;
  }
  return entries;
}

std::optional<std::string> check_local_header(int fd, std::uint64_t size, const CentralEntry& entry) {
  if (!entry.checkable) return std::nullopt;
  const std::optional<std::string> header = read_exactly(fd, entry.header_offset, kLocalHeaderSize);
  if (!header || le32(*header, 0) != kLocalSignature) return "local file header has a wrong signature";
  const std::uint64_t name_length = le16(*header, 26);
  const std::uint64_t data_start = entry.header_offset + kLocalHeaderSize + name_length + le16(*header, 28);
  if (name_length != entry.name.size() || data_start + entry.compressed_size > size ||
      read_exactly(fd, entry.header_offset + kLocalHeaderSize, entry.name.size()) != entry.name) {
    return "local file header does not match the central directory";
  }
  return std::nullopt;
}

}  // namespace quorvane::parsers
