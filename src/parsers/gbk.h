// GBK text as the WHATWG Encoding Standard decodes it (its GBK decoder is the gb18030 decoder).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::parsers {

// UTF-8 text of GBK/gb18030 `bytes`; each malformed sequence becomes U+FFFD. Never fails.
//
// The decoding steps are the WHATWG gb18030 decoder's. Its two tables (two-byte codes and the
// four-byte codes of the Basic Multilingual Plane) are built once, at first use, from glibc's
// GB18030 converter; four-byte codes above the plane follow the WHATWG formula directly. Where
// glibc's table has no mapping (18 four-byte codes since its GB18030-2022 update) the sequence
// decodes as U+FFFD; a handful of rarely used codes may map differently from the WHATWG index.
std::string decode_gbk(std::string_view bytes);

}  // namespace quorvane::parsers
