/*
 * Turns raw bytes into UTF-8 text without ever failing: well-formed UTF-8 passes through whole,
 * broken UTF-8 and unpaired UTF-16 surrogates become U+FFFD, and unfinished_utf8_tail reports a
 * character cut off at the end of a buffer. lead_info is the one table that both the UTF-8 decoder
 * and the tail check read, so a change to its accepted leads or second-byte ranges changes both.
 */
#include "parsers/decode.h"

#include <cstdint>

#include "records/text.h"

namespace quorvane::parsers {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Continuation bytes a lead expects, with the allowed range of the first one; 0 when not a lead.
struct LeadInfo {
  int needed;
  unsigned char lower;
  unsigned char upper;
};

// E0 asks for A0..BF and F0 for 90..BF, refusing overlong forms; ED stops at 9F, refusing
// surrogates; F4 stops at 8F, keeping code points at or below U+10FFFF; C0, C1 and F5..FF are no
// leads.
LeadInfo lead_info(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  if (b >= 0xF1 && b <= 0xF3) return {3, 0x80, 0xBF};
  return {0, 0, 0};
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const unsigned char b0 = byte_at(bytes, i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    const LeadInfo lead = lead_info(b0);
    if (lead.needed == 0) {
      append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    // Keeps the lead's payload bits: 5 for a two-byte sequence, 4 for three, 3 for four.
    char32_t cp = b0 & (lead.needed == 1 ? 0x1F : lead.needed == 2 ? 0x0F : 0x07);
    std::size_t j = i + 1;
    int seen = 0;
    unsigned char lower = lead.lower;
    unsigned char upper = lead.upper;
    // E2 82 41: 82 is taken, 41 breaks the run with seen at 1, so one U+FFFD is written and i
    // moves to 41, which is then read as ASCII.
    while (seen < lead.needed && j < n) {
      const unsigned char b = byte_at(bytes, j);
      if (b < lower || b > upper) break;
      cp = (cp << 6) | (b & 0x3F);
      // Only the first continuation has the lead's narrowed range; every later one is checked
      // against 80..BF.
      lower = 0x80;
      upper = 0xBF;
      ++seen;
      ++j;
    }
    // A sequence broken off early is one U+FFFD; the byte that broke it is decoded afresh.
    append_utf8(out, seen == lead.needed ? cp : kReplacement);
    i = j;
  }
  return out;
}

std::string decode_utf16_lossy(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  char32_t pending_lead = 0;
  // The condition i + 1 < size drops an odd last byte.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const std::uint16_t hi = byte_at(bytes, big_endian ? i : i + 1);
    const std::uint16_t lo = byte_at(bytes, big_endian ? i + 1 : i);
    const char32_t unit = static_cast<char32_t>((hi << 8) | lo);
    // A pending_lead of 0 means none, as a real lead is never below D800. A lead not followed by a
    // trail gives U+FFFD, and the current unit is then handled on its own below; D83D DE00 pairs
    // to 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    if (pending_lead != 0) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((pending_lead - 0xD800) << 10) + (unit - 0xDC00));
        pending_lead = 0;
        continue;
      }
      append_utf8(out, kReplacement);
      pending_lead = 0;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      pending_lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, unit);
    }
  }
  if (pending_lead != 0) append_utf8(out, kReplacement);
  return out;
}

std::size_t unfinished_utf8_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Steps back over at most three continuation bytes to the nearest lead: E4 BD at the end gives k
  // = 2, as E4 needs two continuations, has one, and BD is in its range. Four trailing
  // continuations find no lead and give 0.
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const unsigned char b = byte_at(bytes, n - k);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    const LeadInfo lead = lead_info(b);
    if (lead.needed < static_cast<int>(k)) return 0;  // not a lead, or its sequence is complete
    for (std::size_t m = 1; m < k; ++m) {
      const unsigned char c = byte_at(bytes, n - k + m);
      const unsigned char lower = m == 1 ? lead.lower : 0x80;
      const unsigned char upper = m == 1 ? lead.upper : 0xBF;
      if (c < lower || c > upper) return 0;
    }
    return k;
  }
  return 0;
}

}  // namespace quorvane::parsers
