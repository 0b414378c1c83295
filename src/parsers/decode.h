// Byte-to-UTF-8 decoders that never fail: malformed input becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::parsers {

// UTF-8 with the WHATWG decoder's replacement: each maximal ill-formed subpart is one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// UTF-16 code units in the given byte order; an odd trailing byte is dropped and every
// unpaired surrogate becomes U+FFFD.
std::string decode_utf16_lossy(std::string_view bytes, bool big_endian);

// 1 to 3 when `bytes` ends with that many bytes forming the start of a well-formed but
// unfinished UTF-8 sequence (a cut inside a character), else 0.
std::size_t unfinished_utf8_tail(std::string_view bytes);

}  // namespace quorvane::parsers
