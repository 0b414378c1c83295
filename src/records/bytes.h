// Small byte helpers shared by every layer: ASCII digits and hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace quorvane
