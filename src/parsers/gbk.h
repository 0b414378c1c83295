// GBK text as the WHATWG Encoding Standard decodes it (its GBK decoder is the gb18030 decoder).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::parsers {

// UTF-8 text of GBK/gb18030 `bytes`; each malformed sequence becomes U+FFFD. Never fails.
//
// The decoding steps are the WHATWG gb18030 decoder's. Its two tables (two-byte codes and the
// four-byte codes of the Basic Multilingual Plane) are built once, at first use, from glibc's
// GB18030 converter; four-byte codes above the plane follow the WHATWG formula directly. The
// few places where glibc's table differs from the WHATWG index and ranges are patched.
std::string decode_gbk(std::string_view bytes);

}  // namespace quorvane::parsers
