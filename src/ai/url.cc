/*
 * Parses absolute URL strings into `Url` records and writes them back out. `preprocess` turns the
 * input into cleaned code points. `parse_url` then walks a state machine over them: scheme,
 * authority, host, port, path, query and fragment. Most states gather code points in a shared
 * `buffer` and step the index back so that the next state re-reads a character. Hosts go through
 * `parse_host`, which picks the IPv6 bracket form, an opaque host for non-special schemes, or a
 * domain: percent-decoded, converted by ICU's process-wide UTS #46 object, then read as IPv4 when
 * it ends in a number. `serialize_url` and `is_loopback_host` work only on the serialised fields
 * that the parser stores.
 */
#include "ai/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "records/bytes.h"
#include "records/text.h"

namespace quorvane {
namespace {

// End-of-input sentinel returned by the `at` lambdas past either end; it lies outside the Unicode
// range, so no input code point can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// True exactly where `hex_value` gives a non-negative digit.
bool is_ascii_hex(char32_t c) { return hex_value(c) >= 0; }
// Only A to Z move, by 32 to their lower-case letters; every other code point, non-ASCII included,
// is returned as is.
char32_t ascii_lower_cp(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Percent-encode sets of the standard, as predicates over code points.
bool in_c0_control_set(char32_t c) { return c <= 0x1F || c > 0x7E; }
// Each set below extends an earlier one: fragment and query extend the C0 set, special-query and
// path extend query, and userinfo extends path. So every set contains all code points above 0x7E.
bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
// The range '[' to '^' covers '[', '\\', ']' and '^'.
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// Emits '%' and then two upper-case hex digits, the high nibble first.
void percent_encode_byte(std::string& out, unsigned char b) {
  out += '%';
  out += upper_hex_digit(b >> 4);
  out += upper_hex_digit(b);
}

// Appends `c`, UTF-8 percent-encoded when it is in the set.
template <typename Set>
void append_encoded(std::string& out, char32_t c, Set in_set) {
  if (!in_set(c)) {
    out += static_cast<char>(c);  // every set holds all non-ASCII code points
    return;
  }
  // A code point in the set is written as UTF-8 and each byte is percent-encoded, so U+00E9
  // becomes "%C3%A9".
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) percent_encode_byte(out, b);
}

using CodePoints = std::u32string;

std::string to_utf8(const CodePoints& cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

// Any of these code points makes a host fail, both in opaque hosts and in domains.
bool is_forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
// Domains also reject every C0 control, '%' and DEL. This check runs after percent-decoding and
// IDNA.
bool is_forbidden_domain_cp(char32_t c) {
  return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Only these schemes have a default; for "file" and non-special schemes every parsed port is kept.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- IPv4 ----

// The IPv4 number parser; values above 2^32 are clamped (they fail later either way).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // "0x" selects radix 16 and a leading "0" with more characters selects radix 8. So "0x7f" gives
  // 127, "010" gives 8, and both "0" and "0x" give 0.
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (c >= '0' && c < '0' + std::min(radix, 10)) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Capping at 2^33 after each digit keeps value*16+15 within 64 bits. A capped value still
    // exceeds the largest limit `parse_ipv4` accepts, which is 2^32.
    if (value > (1ull << 33)) value = 1ull << 33;
  }
  return value;
}

// Always returns at least one part: "" gives [""], "a." gives ["a",""] and "a..b" gives
// ["a","","b"].
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One trailing empty label, from a trailing dot, is ignored. Then the last label decides:
// "1.2.3.4." and "foo.0x10" count as numbers, while "example.com" and "a.." do not.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Four decimal octets, most significant first, joined by dots.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += decimal((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(const CodePoints& input) {
  // Returns the eight 16-bit pieces of a bracketed address without its brackets. `compress` is the
  // piece index where "::" was seen, and it stays -1 when there is none.
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // A leading colon must be doubled. For "::1" compress becomes 1, the 1 lands in piece 1, and
    // the final swap loop moves it to piece 7.
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      // A second colon after a piece starts the compression. For "1::2", compress becomes 2 and
      // the 2 is stored at index 2; the final loop then moves it to index 7, giving
      // 1:0:0:0:0:0:0:2.
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read. A fifth one is not '.', ':' or the end, so it fails at the
    // else-branch below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // A dotted IPv4 tail is read again from the start of its first number. It needs two free
      // pieces, hence the limit of 6.
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = static_cast<int>(at(p) - '0');
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A decimal part may not have a leading zero: "01" fails, a lone "0" passes, and each
            // part must stay within 255.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // The pieces written after `compress` are moved to the end of the array; the slots they leave
    // keep their zeros.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Without "::" exactly eight pieces are required.
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  // Only runs of two or more zero pieces are compressed, and the strict '>' keeps the first run
  // when two runs are equally long.
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // At the compressed index this writes "::" at the start, or one ':' after the preceding
    // piece's own separator, and then skips the run of zeros. So [1,0,0,0,0,0,0,2] becomes
    // "[1::2]" and [1,0,0,0,0,0,0,0] becomes "[1::]".
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // The do-while drops leading zeros but still writes "0" for a zero piece.
    do {
      piece.insert(piece.begin(), hex_digit(v));
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- domains ----

std::string percent_decode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // Only '%' followed by two hex digits decodes; a bare "%", "%4" or "%zz" is copied through
    // unchanged.
    if (c == '%' && i + 2 < bytes.size() && is_ascii_hex(static_cast<unsigned char>(bytes[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(bytes[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(bytes[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// UTF-8 decode with replacement: malformed sequences become U+FFFD.
std::string utf8_with_replacement(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

const UIDNA* uts46() {
  // Nontransitional, CheckBidi and CheckJoiners on; STD3 rules off, as the standard asks.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

std::optional<std::string> icu_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  // The output buffer starts at 4 bytes per input byte plus 64. On overflow ICU reports the needed
  // length, and one retry uses a buffer of that length plus one. A second overflow ends the loop
  // with nullopt.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // CheckHyphens and VerifyDnsLength are off in the standard's call.
    const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Any IDNA error outside the ignored set rejects the domain.
    if ((info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // ICU is used only when some byte is non-ASCII or a label starts with "xn--" in any case.
  // Otherwise the domain is only lower-cased, so "Example.COM" becomes "example.com".
  bool plain_ascii = true;
  for (unsigned char c : domain) {
    if (c >= 0x80) plain_ascii = false;
  }
  if (plain_ascii) {
    for (std::string_view label : split_dots(domain)) {
      if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) plain_ascii = false;
    }
  }
  std::optional<std::string> result;
  if (plain_ascii) {
    result = ascii_lower(domain);
  } else {
    result = icu_to_ascii(domain);
  }
  // An empty result fails, as does any forbidden domain code point; this catches both ICU output
  // and the plain lower-cased path.
  if (!result || result->empty()) return std::nullopt;
  for (unsigned char c : *result) {
    if (is_forbidden_domain_cp(c)) return std::nullopt;
  }
  return result;
}

struct ParsedHost {
  std::string text;
  HostKind kind;
};

// Unlike a domain, an opaque host keeps '%' as typed and encodes only C0 controls and non-ASCII
// code points.
std::optional<ParsedHost> parse_opaque_host(const CodePoints& input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_cp(c)) return std::nullopt;
    append_encoded(out, c, in_c0_control_set);
  }
  return ParsedHost{out, HostKind::kOpaque};
}

std::optional<ParsedHost> parse_host(const CodePoints& input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // The size check also rejects a lone "[".
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{serialize_ipv6(*address), HostKind::kIpv6};
  }
  if (is_opaque) return parse_opaque_host(input);
  // Percent-decoding comes before IDNA, so "%41" turns into 'A' and is then lower-cased.
  const std::string domain = utf8_with_replacement(percent_decode(to_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto ipv4 = parse_ipv4(*ascii);
    if (!ipv4) return std::nullopt;
    return ParsedHost{serialize_ipv4(*ipv4), HostKind::kIpv4};
  }
  return ParsedHost{*ascii, HostKind::kDomain};
}

// ---- paths ----

bool is_windows_drive_letter(const std::string& s) {
  // Two code points: an ASCII letter followed by ':' or '|'. The normalised form requires ':'.
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(const std::string& s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// The tests run on already-encoded segment text, so "%2e" matches in either case.
bool is_single_dot(const std::string& s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(const std::string& s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The states of the standard that need a base URL or a state override are absent, and `kNoScheme`
// only fails.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

CodePoints preprocess(std::string_view input) {
  CodePoints cps;
  std::size_t pos = 0;
  while (pos < input.size()) cps.push_back(next_code_point(input, pos));
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && cps[begin] <= 0x20) ++begin;
  while (end > begin && cps[end - 1] <= 0x20) --end;
  CodePoints out;
  for (std::size_t i = begin; i < end; ++i) {
    if (cps[i] != 0x09 && cps[i] != 0x0A && cps[i] != 0x0D) out.push_back(cps[i]);
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// The loop runs one step past the end, so each state sees kEof and flushes its buffer. A state
// that hands a character to the next state decrements `p`, and the loop's ++p returns to that
// character. The loop stops only after a step with p >= n.
std::optional<Url> parse_url(std::string_view raw_input) {
  const CodePoints input = preprocess(raw_input);
  const auto n = static_cast<std::ptrdiff_t>(input.size());
  // Negative indices also read as kEof; `p` can reach -1 before the loop's increment.
  const auto at = [&](std::ptrdiff_t i) { return (i >= 0 && i < n) ? input[static_cast<std::size_t>(i)] : kEof; };

  Url url;
  std::vector<std::string> path;
  bool special = false;
  State state = State::kSchemeStart;
  CodePoints buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  const auto shorten_path = [&] {
    if (url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  };
  const auto remaining_starts_with = [&](std::ptrdiff_t p, char32_t c) { return at(p + 1) == c; };

  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower_cp(c);
          state = State::kScheme;
        } else {
          // Without a leading letter there is no scheme, and `kNoScheme` then fails.
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_ascii_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower_cp(c);
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          special = is_special_scheme(url.scheme);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          buffer.clear();
          state = State::kNoScheme;
          // Setting -1 makes the next step re-read from index 0 in `kNoScheme`, which fails.
          p = -1;
        }
        break;

      case State::kNoScheme:
        return std::nullopt;  // no base URL to resolve against

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        // An exact "//" is consumed here. `kSpecialAuthorityIgnoreSlashes` then skips any further
        // '/' or '\\', so "http:example.com" and "http:\\\\example.com" both reach the authority.
        if (c == '/' && remaining_starts_with(p, '/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Each '@' flushes the buffer into the credentials. A later '@' puts "%40" in front of
          // its buffer, so an earlier '@' stays part of the userinfo.
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // Only the first ':' across all flushes splits the username from the password; later
            // colons are encoded into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += c;
        }
        break;

      case State::kHost:
        // Colons inside brackets belong to an IPv6 host. A ':' outside them ends the host and
        // starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = host->text;
          url.host_kind = host->kind;
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          if (buffer.empty()) {
            url.host = "";
            url.host_kind = HostKind::kEmpty;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            url.host = host->text;
            url.host_kind = host->kind;
          }
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checking after each digit keeps `port` within uint32 however many digits follow.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) != std::optional<std::uint16_t>(static_cast<std::uint16_t>(port))) {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        // A file URL starts with an empty host; text such as "file:x" with no slash goes straight
        // to the path.
        url.host = "";
        url.host_kind = HostKind::kEmpty;
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(to_utf8(buffer))) {
            state = State::kPath;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            url.host_kind = HostKind::kEmpty;
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (host->text == "localhost") {
              url.host = "";
              url.host_kind = HostKind::kEmpty;
            } else {
              url.host = host->text;
              url.host_kind = host->kind;
            }
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += c;
        }
        break;

      case State::kPathStart:
        // For special schemes the path always begins, and a leading '/' or '\\' is consumed. For
        // others '?' and '#' may follow the host directly, leaving the path empty.
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          std::string segment = to_utf8(buffer);
          // Dot segments are resolved as each segment ends. "/a/./b/../c" gives [a,c]. A ".." or
          // "." at the very end leaves an empty last segment, so "/a/.." gives "/".
          if (is_double_dot(segment)) {
            shorten_path();
            if (!slash) path.emplace_back();
          } else if (is_single_dot(segment) && !slash) {
            path.emplace_back();
          } else if (!is_single_dot(segment)) {
            // In a file URL a first segment "c|" becomes "c:".
            if (url.scheme == "file" && path.empty() && is_windows_drive_letter(segment)) segment[1] = ':';
            path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          // The buffer holds the segment already encoded, as ASCII code points.
          std::string encoded;
          append_encoded(encoded, c, in_path_set);
          for (char ch : encoded) buffer += static_cast<char32_t>(static_cast<unsigned char>(ch));
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#') {
          url.fragment = "";
          state = State::kFragment;
        } else if (c != kEof) {
          // An opaque path is written straight into `url.path`, and only C0 controls and non-ASCII
          // code points are encoded.
          append_encoded(url.path, c, in_c0_control_set);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          // Every entry into `kQuery` sets `url.query` to "", so the dereference is valid. Special
          // schemes also encode the apostrophe.
          for (char32_t b : buffer) {
            if (special) {
              append_encoded(*url.query, b, in_special_query_set);
            } else {
              append_encoded(*url.query, b, in_query_set);
            }
          }
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::kFragment:
        if (c != kEof) append_encoded(*url.fragment, c, in_fragment_set);
        break;
    }
    if (p >= n) break;
  }

  if (!url.opaque_path) {
    for (const std::string& segment : path) url.path += "/" + segment;
  }
  return url;
}

std::string serialize_url(const Url& url, bool with_fragment) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + decimal(*url.port);
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (with_fragment && url.fragment) out += "#" + *url.fragment;
  return out;
}

bool is_loopback_host(const Url& url) {
  if (!url.host) return false;
  switch (url.host_kind) {
    case HostKind::kDomain:
      return *url.host == "localhost";
    case HostKind::kIpv4:
      return url.host->rfind("127.", 0) == 0;
    case HostKind::kIpv6:
      return *url.host == "[::1]";
    default:
      return false;
  }
}

}  // namespace quorvane
