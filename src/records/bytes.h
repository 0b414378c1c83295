// Small byte helpers shared by every layer: ASCII digits and hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quorvane {

// True for the ASCII digits 0–9; any other value (an end-of-text marker included) is not one.
constexpr bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The value of an ASCII hexadecimal digit of either case, or -1.
constexpr int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// The lower-case hexadecimal digit of the low four bits of `nibble`.
constexpr char hex_digit(unsigned nibble) { return "0123456789abcdef"[nibble & 0xF]; }
// The upper-case hexadecimal digit of the low four bits of `nibble`.
constexpr char upper_hex_digit(unsigned nibble) { return "0123456789ABCDEF"[nibble & 0xF]; }

// Appends two lower-case hexadecimal digits for each of the `size` bytes at `data`.
inline void append_hex(std::string& out, const unsigned char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out += hex_digit(data[i] >> 4);
    out += hex_digit(data[i]);
  }
}

// The position of the first byte from `pos` on that a JSON string cannot hold as it is (below 0x20,
// '"' or '\\'), or the text's size. Eight bytes at a time through plain runs.
inline std::size_t find_json_special_byte(std::string_view text, std::size_t pos) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (text.size() - pos >= 8) {
    std::uint64_t block;
    std::memcpy(&block, text.data() + pos, 8);
    const std::uint64_t below_space = (block - kOnes * 0x20) & ~block & kHigh;
    if ((below_space | has_zero(block ^ (kOnes * '"')) | has_zero(block ^ (kOnes * '\\'))) != 0) break;
    pos += 8;
  }
  for (; pos < text.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return pos;
}

}  // namespace quorvane
