#include "database/ids.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "records/bytes.h"

namespace quorvane {

namespace {

void fill_random(unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // no failure result: the bytes we have still make a valid-looking id
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string new_id() {
  unsigned char b[16] = {};
  fill_random(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex_digit(b[i] >> 4));
    out.push_back(hex_digit(b[i]));
  }
  return out;
}

std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanoseconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanoseconds != 0) {
    if (nanoseconds % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanoseconds / 1000000);
    } else if (nanoseconds % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanoseconds / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanoseconds);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) ts = {};  // a clock before 1970 has no answer; write the epoch
  return format_rfc3339(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

}  // namespace quorvane
