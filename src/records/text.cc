#include "records/text.h"

#include <cstdint>
#include <cstring>

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace quorvane {

namespace {

unsigned char byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at `pos`, or 0 when malformed.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const unsigned char b0 = byte_at(text, pos);
  const std::size_t left = text.size() - pos;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && is_continuation(byte_at(text, pos + 1)) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = byte_at(text, pos + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;   // surrogate
    return is_continuation(b1) && is_continuation(byte_at(text, pos + 2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = byte_at(text, pos + 1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && b1 > 0x8F) return 0;   // above U+10FFFF
    return is_continuation(b1) && is_continuation(byte_at(text, pos + 2)) &&
                   is_continuation(byte_at(text, pos + 3))
               ? 4
               : 0;
  }
  return 0;
}

// Moves `pos` past one code point; a malformed byte counts as one, as in `next_code_point`.
[[gnu::always_inline]] inline void skip_code_point(std::string_view text, std::size_t& pos) {
  const unsigned char b0 = byte_at(text, pos);
  if (b0 < 0x80) {
    ++pos;
    return;
  }
  // The three-byte leads without a narrower range for their second byte (most of the BMP).
  if (((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) && text.size() - pos >= 3 &&
      is_continuation(byte_at(text, pos + 1)) && is_continuation(byte_at(text, pos + 2))) {
    pos += 3;
    return;
  }
  const std::size_t n = sequence_length(text, pos);
  pos += n != 0 ? n : 1;
}

// The byte length of the last code point of `text` when it is white space, else 0. Every byte
// that is not a continuation byte starts a code point, so the last one is found from the end.
std::size_t trailing_white_space_length(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    const std::size_t start = text.size() - length;
    if (is_continuation(byte_at(text, start))) continue;
    // A sequence shorter than the rest leaves stray bytes behind it: the last is U+FFFD.
    if (sequence_length(text, start) != length) return 0;
    std::size_t pos = start;
    return is_white_space(next_code_point(text, pos)) ? length : 0;
  }
  return 0;  // a four-byte code point or stray continuation bytes: never white space
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (byte_at(text, pos) < 0x80) {
      // A run of ASCII goes on eight bytes at a time.
      ++pos;
      while (text.size() - pos >= 8) {
        std::uint64_t block;
        std::memcpy(&block, text.data() + pos, 8);
        if (block & 0x8080808080808080ULL) break;
        pos += 8;
      }
      continue;
    }
    const std::size_t n = sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const std::size_t n = sequence_length(text, pos);
  const unsigned char b0 = byte_at(text, pos);
  switch (n) {
    case 1:
      pos += 1;
      return b0;
    case 2: {
      char32_t cp = ((b0 & 0x1F) << 6) | (byte_at(text, pos + 1) & 0x3F);
      pos += 2;
      return cp;
    }
    case 3: {
      char32_t cp = ((b0 & 0x0F) << 12) | ((byte_at(text, pos + 1) & 0x3F) << 6) |
                    (byte_at(text, pos + 2) & 0x3F);
      pos += 3;
      return cp;
    }
    case 4: {
      char32_t cp = ((b0 & 0x07) << 18) | ((byte_at(text, pos + 1) & 0x3F) << 12) |
                    ((byte_at(text, pos + 2) & 0x3F) << 6) | (byte_at(text, pos + 3) & 0x3F);
      pos += 4;
      return cp;
    }
    default:
      pos += 1;
      return 0xFFFD;
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = trailing_white_space_length(text.substr(begin, end - begin));
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    skip_code_point(text, pos);
    ++n;
  }
  return n;
}

std::size_t count_utf16_units(std::string_view text) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    n += next_code_point(text, pos) >= 0x10000 ? 2 : 1;
  }
  return n;
}

std::string_view utf16_prefix(std::string_view text, std::size_t budget) {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const std::size_t units = next_code_point(text, next) >= 0x10000 ? 2 : 1;
    if (used + units > budget) break;
    used += units;
    pos = next;
  }
  return text.substr(0, pos);
}

std::string_view utf8_byte_prefix(std::string_view text, std::size_t max_bytes) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    skip_code_point(text, next);
    if (next > max_bytes) break;
    pos = next;
  }
  return text.substr(0, pos);
}

std::string_view code_point_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  std::size_t i = 0;
  while (i < count && pos < text.size()) {
    // Eight ASCII bytes are eight code points.
    if (count - i >= 8 && text.size() - pos >= 8) {
      std::uint64_t block;
      std::memcpy(&block, text.data() + pos, 8);
      if ((block & 0x8080808080808080ULL) == 0) {
        pos += 8;
        i += 8;
        continue;
      }
    }
    skip_code_point(text, pos);
    ++i;
  }
  return text.substr(0, pos);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_icompare(a, b) == 0;
}

int ascii_icompare(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

std::string icu_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The length of the code point at `pos` when it is ASCII or a CJK ideograph U+4E00–U+9FFF,
// whose lower case is found without ICU; 0 otherwise.
[[gnu::always_inline]] inline std::size_t plain_length(std::string_view text, std::size_t pos) {
  const unsigned char b = byte_at(text, pos);
  if (b < 0x80) return 1;
  return b >= 0xE4 && b <= 0xE9 && text.size() - pos >= 3 && is_continuation(byte_at(text, pos + 1)) &&
                 is_continuation(byte_at(text, pos + 2))
             ? 3
             : 0;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // In the root locale only the capital sigma's lower case depends on its neighbours; without
  // it every code point lowers on its own, so ICU sees only the runs that need it.
  if (text.find("\xCE\xA3") != std::string_view::npos) return icu_lower(text);
  // Most text is ASCII and ideographs only: lowered in one pass over a copy.
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  std::size_t pos = 0;
  for (std::size_t n; pos < text.size() && (n = plain_length(text, pos)) != 0;) pos += n;
  if (pos == text.size()) return out;
  out.resize(pos);
  while (pos < text.size()) {
    const std::size_t begin = pos;
    for (std::size_t n; pos < text.size() && (n = plain_length(text, pos)) != 0;) pos += n;
    if (pos > begin) {
      // Ideographs have no case, and ascii_lower leaves their bytes as they are.
      const std::size_t at = out.size();
      out.append(text.substr(begin, pos - begin));
      for (std::size_t i = at; i < out.size(); ++i) out[i] = ascii_lower(out[i]);
    }
    if (pos < text.size()) {
      const std::size_t other = pos;
      do {
        skip_code_point(text, pos);
      } while (pos < text.size() && plain_length(text, pos) == 0);
      out += icu_lower(text.substr(other, pos - other));
    }
  }
  return out;
}

std::string_view file_name_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string_view> file_name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string decimal(std::uint64_t n) { return std::to_string(n); }

}  // namespace quorvane
