// Identifiers and timestamps for new rows.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane {

// A random UUID version 4 as 36 lower-case hyphenated characters.
std::string new_id();

// The current UTC time as RFC 3339 text with "+00:00" and the shortest of 0/3/6/9 fraction digits.
std::string now_rfc3339();

// The same form for the current time plus whole `seconds` (a preview's expiry).
std::string now_plus_seconds_rfc3339(std::int64_t seconds);

// The same form for a given instant (seconds since 1970 and nanoseconds 0..999,999,999).
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace quorvane
