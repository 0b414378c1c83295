/*
 * Makes new row ids and UTC timestamps as text. new_id takes 16 random bytes, sets the UUID
 * version and variant bits, and writes the bytes as lower-case hex in five hyphenated groups.
 * format_rfc3339 splits an instant into calendar fields with gmtime_r and appends each as
 * zero-padded digits, then a fraction and a fixed "+00:00" offset. Both "now" functions read the
 * realtime clock and pass their result through format_rfc3339.
 */
#include "database/ids.h"

#include <time.h>

#include <cstdio>

#include "platform/random_bytes.h"
#include "records/bytes.h"

namespace quorvane {

std::string new_id() {
  unsigned char b[16] = {};
  fill_random(b, sizeof b);
  // Byte 6's high four bits become 0100, the UUID version 4; for example 0xFF becomes 0x4F.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Byte 8's high two bits become 10, the RFC 4122 variant; for example 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex_digit(b[i] >> 4));
    out.push_back(hex_digit(b[i]));
  }
  return out;
}

namespace {

// `value` in exactly `width` decimal digits, zeros in front.
void append_digits(std::string& out, std::uint32_t value, int width) {
  char digits[9];
  // Fills from the right, so value 7 at width 2 gives "07"; digits beyond `width` are dropped, and
  // `width` must stay at most 9 for the buffer.
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanoseconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  std::string out;
  out.reserve(35);
  const int year = tm.tm_year + 1900;
  // Years outside 0..9999 go through "%04d", which can give a minus sign or a fifth digit: -5
  // gives "-005" and 10000 gives "10000".
  if (year >= 0 && year <= 9999) {
    append_digits(out, static_cast<std::uint32_t>(year), 4);
  } else {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, "%04d", year);
    out.append(buf, static_cast<std::size_t>(n));
  }
  const int fields[] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  const char separators[] = {'-', '-', 'T', ':', ':'};
  for (int i = 0; i < 5; ++i) {
    out.push_back(separators[i]);
    append_digits(out, static_cast<std::uint32_t>(fields[i]), 2);
  }
  if (nanoseconds > 999999999) {
    // Not a fraction of a second: written as the digits it has.
    char buf[16];
    const char* form = nanoseconds % 1000000 == 0 ? ".%03u" : nanoseconds % 1000 == 0 ? ".%06u" : ".%09u";
    const std::uint32_t shown =
        nanoseconds % 1000000 == 0 ? nanoseconds / 1000000 : nanoseconds % 1000 == 0 ? nanoseconds / 1000 : nanoseconds;
    const int n = std::snprintf(buf, sizeof buf, form, shown);
    out.append(buf, static_cast<std::size_t>(n));
  } else if (nanoseconds != 0) {
    out.push_back('.');
    // Picks the shortest exact fraction: 500,000,000 gives ".500", 1,500,000 gives ".001500" and
    // 123 gives ".000000123".
    if (nanoseconds % 1000000 == 0) {
      append_digits(out, nanoseconds / 1000000, 3);
    } else if (nanoseconds % 1000 == 0) {
      append_digits(out, nanoseconds / 1000, 6);
    } else {
      append_digits(out, nanoseconds, 9);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_plus_seconds_rfc3339(std::int64_t seconds) {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) ts = {};  // a clock before 1970 has no answer; write the epoch
  // `seconds` is added before formatting, so the result keeps the current fraction of a second.
  return format_rfc3339(ts.tv_sec + seconds, static_cast<std::uint32_t>(ts.tv_nsec));
}

std::string now_rfc3339() { return now_plus_seconds_rfc3339(0); }

}  // namespace quorvane
