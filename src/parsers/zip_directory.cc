#include "parsers/zip_directory.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace quorvane::parsers {

namespace {

constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kFull32 = 0xFFFFFFFF;
constexpr std::uint16_t kExtra64Id = 0x0001;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64RecordSize = 56;

std::uint32_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}

std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32;
}

// Replaces the full 32-bit `compressed` and `offset` of a central record by their 64-bit values
// from the record's extra field `extra`; false when a value that must be there is missing.
bool apply_64_bit_extra(std::string_view extra, std::uint32_t uncompressed, std::uint64_t& compressed,
                        std::uint64_t& offset) {
  if (uncompressed != kFull32 && compressed != kFull32 && offset != kFull32) return true;
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::size_t length = le16(extra, at + 2);
    if (at + 4 + length > extra.size()) return false;
    if (le16(extra, at) == kExtra64Id) {
      const std::string_view values = extra.substr(at + 4, length);
      std::size_t next = 0;
      // The values come in a fixed order, each only when its 32-bit field is full.
      for (std::uint64_t* field : {static_cast<std::uint64_t*>(nullptr), &compressed, &offset}) {
        const bool full = field == nullptr ? uncompressed == kFull32 : *field == kFull32;
        if (!full) continue;
        if (next + 8 > values.size()) return false;
        if (field != nullptr) *field = le64(values, next);
        next += 8;
      }
      return true;
    }
    at += 4 + length;
  }
  return false;
}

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

// The central directory that the end record `end_record`, found at `end_at`, describes, when it
// holds `expected` entries.
std::optional<std::vector<CentralEntry>> read_directory_of(int fd, std::string_view end_record, std::uint64_t end_at,
                                                           std::uint64_t expected) {
  std::uint64_t count = le16(end_record, 10);
  std::uint64_t directory_size = le32(end_record, 12);
  std::uint64_t directory_offset = le32(end_record, 16);
  std::uint64_t directory_end = end_at;
  // A locator before the end record points to the 64-bit end record, whose values count instead.
  const std::optional<std::string> locator =
      directory_end >= kEnd64LocatorSize
          ? read_exactly(fd, directory_end - kEnd64LocatorSize, kEnd64LocatorSize)
          : std::nullopt;
  if (locator && le32(*locator, 0) == kEnd64LocatorSignature) {
    directory_end -= kEnd64LocatorSize;
    const std::uint64_t record_at = le64(*locator, 8);
    if (record_at > directory_end || directory_end - record_at < kEnd64RecordSize) return std::nullopt;
    const std::optional<std::string> record = read_exactly(fd, record_at, kEnd64RecordSize);
    if (!record || le32(*record, 0) != kEnd64Signature) return std::nullopt;
    count = le64(*record, 32);
    directory_size = le64(*record, 40);
    directory_offset = le64(*record, 48);
    directory_end = record_at;
  }
  if (count != expected) return std::nullopt;
  if (directory_offset > directory_end || directory_size > directory_end - directory_offset) return std::nullopt;
  // Every central record takes at least its fixed part, so a larger count cannot be true.
  if (count > directory_size / kCentralHeaderSize) return std::nullopt;
  const std::optional<std::string> directory =
      read_exactly(fd, directory_offset, static_cast<std::size_t>(directory_size));
  if (!directory) return std::nullopt;

  std::vector<CentralEntry> entries;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + kCentralHeaderSize > directory->size() || le32(*directory, at) != kCentralSignature) return std::nullopt;
    const std::uint32_t uncompressed = le32(*directory, at + 24);
    std::uint64_t compressed = le32(*directory, at + 20);
    std::uint64_t offset = le32(*directory, at + 42);
    const std::size_t name_length = le16(*directory, at + 28);
    const std::size_t extra_length = le16(*directory, at + 30);
    const std::size_t record = kCentralHeaderSize + name_length + extra_length + le16(*directory, at + 32);
    if (at + record > directory->size()) return std::nullopt;
    const bool checkable = apply_64_bit_extra(
        std::string_view(*directory).substr(at + kCentralHeaderSize + name_length, extra_length), uncompressed,
        compressed, offset);
    entries.push_back({offset, compressed, directory->substr(at + kCentralHeaderSize, name_length), checkable});
    at += record;
  }
  return entries;
}

}  // namespace

std::optional<std::vector<CentralEntry>> read_central_directory(int fd, std::uint64_t size, std::uint64_t expected) {
  if (size < kEndRecordSize) return std::nullopt;
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndRecordSize + 0xFFFF));
  const std::uint64_t tail_start = size - tail_size;
  const std::optional<std::string> tail = read_exactly(fd, tail_start, tail_size);
  if (!tail) return std::nullopt;
  // Bytes may follow an end record's comment, and such bytes may hold what looks like another end
  // record: the candidates are tried from the last, and the first whose directory holds the
  // expected number of entries counts. A few tries bound the cost of a hostile tail.
  constexpr int kMaxTries = 16;
  int tries = 0;
  for (std::size_t at = tail_size - kEndRecordSize + 1; at-- > 0 && tries < kMaxTries;) {
    if (le32(*tail, at) != kEndSignature || at + kEndRecordSize + le16(*tail, at + 20) > tail_size) continue;
    ++tries;
    std::optional<std::vector<CentralEntry>> entries =
        read_directory_of(fd, std::string_view(*tail).substr(at, kEndRecordSize), tail_start + at, expected);
    if (entries) return entries;
  }
  return std::nullopt;
}

std::optional<std::string> check_local_header(int fd, std::uint64_t size, const CentralEntry& entry) {
  if (!entry.checkable) return std::nullopt;
  if (entry.header_offset > size || size - entry.header_offset < kLocalHeaderSize) {
    return "local file header has a wrong signature";
  }
  const std::optional<std::string> header = read_exactly(fd, entry.header_offset, kLocalHeaderSize);
  if (!header || le32(*header, 0) != kLocalSignature) return "local file header has a wrong signature";
  const std::uint64_t name_length = le16(*header, 26);
  const std::uint64_t data_start = entry.header_offset + kLocalHeaderSize + name_length + le16(*header, 28);
  if (name_length != entry.name.size() || entry.compressed_size > size || data_start > size - entry.compressed_size ||
      read_exactly(fd, entry.header_offset + kLocalHeaderSize, entry.name.size()) != entry.name) {
    return "local file header does not match the central directory";
  }
  return std::nullopt;
}

}  // namespace quorvane::parsers
