// Text helpers: UTF-8 walking, Unicode White_Space, the three units of length, ASCII folding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
// On a malformed byte it yields U+FFFD and advances one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space: the 25 code points, not the C locale's isspace.
bool is_white_space(char32_t cp);

// `text` without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// Length in code points (scalar values) of valid UTF-8.
std::size_t count_code_points(std::string_view text);

// Length in UTF-16 code units: 1 below U+10000, 2 above.
std::size_t count_utf16_units(std::string_view text);

// Longest prefix of `text` of whole characters holding at most `budget` UTF-16 code units.
std::string_view utf16_prefix(std::string_view text, std::size_t budget);

// Longest prefix of `text` of whole characters holding at most `max_bytes` bytes.
std::string_view utf8_byte_prefix(std::string_view text, std::size_t max_bytes);

// Longest prefix of `text` of whole characters holding at most `count` code points.
std::string_view code_point_prefix(std::string_view text, std::size_t count);

// ASCII-only case folding (A–Z / a–z); other bytes unchanged, whatever the locale.
char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Equality with ASCII case ignored: only A–Z and a–z fold, the way the index key compares.
bool ascii_iequals(std::string_view a, std::string_view b);
// Three-way comparison with ASCII case ignored, bytes compared unsigned (NOCASE order).
int ascii_icompare(std::string_view a, std::string_view b);

// Full Unicode lower-casing (ICU, root locale) of valid UTF-8.
std::string unicode_lower(std::string_view text);

// A file name without its last "." and what follows; a name with no dot, or whose only dot is
// its first character (".pdf"), is its own stem.
std::string_view file_name_stem(std::string_view name);
// The text after a file name's last "."; none under the same rule as the stem.
std::optional<std::string_view> file_name_extension(std::string_view name);

// Text of `n` in decimal.
std::string decimal(std::uint64_t n);

}  // namespace quorvane
