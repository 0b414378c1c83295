/*
 * Reads stored JSON text strictly and decodes it straight into records described by shape tables,
 * reporting the first fault as a reason with its line and column. A Reader holds the text, a byte
 * position and the failure. read_struct takes a record in object or array form, read_list takes an
 * array of records, and each field is dispatched by the kind of member it points to. Values under
 * unknown object keys are skipped without being built, while repeated known keys and missing
 * required ones are refused. The entry functions at the end allow only white space after the
 * value.
 */
#include "records/json_read.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "records/bytes.h"
#include "records/json_messages.h"
#include "records/json_number.h"
#include "records/json_shapes.h"
#include "records/text.h"

namespace quorvane {
namespace json_detail {
namespace {

// Syntax faults, each with a fixed message from syntax_text; Reader::message adds the position
// separately.
enum class Syntax {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedSomeIdent,
  kExpectedSomeValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacter,
  kKeyMustBeAString,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
};

const char* syntax_text(Syntax s) {
  switch (s) {
    case Syntax::kEofList: return "EOF while parsing a list";
    case Syntax::kEofObject: return "EOF while parsing an object";
    case Syntax::kEofString: return "EOF while parsing a string";
    case Syntax::kEofValue: return "EOF while parsing a value";
    case Syntax::kExpectedColon: return "expected `:`";
    case Syntax::kExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Syntax::kExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Syntax::kExpectedSomeIdent: return "expected ident";
    case Syntax::kExpectedSomeValue: return "expected value";
    case Syntax::kInvalidEscape: return "invalid escape";
    case Syntax::kInvalidNumber: return "invalid number";
    case Syntax::kNumberOutOfRange: return "number out of range";
    case Syntax::kInvalidUnicodeCodePoint: return "invalid unicode code point";
    case Syntax::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Syntax::kKeyMustBeAString: return "key must be a string";
    case Syntax::kLoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Syntax::kTrailingComma: return "trailing comma";
    case Syntax::kTrailingCharacters: return "trailing characters";
    case Syntax::kUnexpectedEndOfHexEscape: return "unexpected end of hex escape";
  }
  // Reached only for a value outside the listed enumerators.
  return "invalid JSON";
}

}  // namespace

// A strict pass over one stored text. Each read_* function leaves the failure in the reader and
// returns false; a failure without a position takes the position where its value ended.
class Reader {
 public:
  // The text is viewed, not copied, so it must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  std::string message() const {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < fail_index_; ++i) {
      if (s_[i] == '\n') {
        ++line;
        start_of_line = i + 1;
      }
    }
    std::string m = failure_ + " at line ";
    append_json_u64(m, line);
    m += " column ";
    append_json_u64(m, fail_index_ - start_of_line);
    return m;
  }

  // Only white space may follow the value.
  bool end() {
    // So "{} {}" fails at the second brace.
    if (skip_ws() >= 0) return peek_error(Syntax::kTrailingCharacters);
    return true;
  }

  template <typename R>
  bool read_struct(const RecordShape<R>& shape, R& out) {
    const int c = skip_ws();
    if (c < 0) return peek_error(Syntax::kEofValue);
    bool ok;
    if (c == '[') {
      eat();
      ok = visit_seq(shape, out);
      // The closer is looked for even after a failure, with reporting off, so it is consumed and
      // fix_position below puts an unpositioned fault just past the record; a fault that already
      // has a position keeps it.
      const bool ended = end_seq(ok);
      ok = ok && ended;
    } else if (c == '{') {
      eat();
      ok = visit_map(shape, out);
      const bool ended = end_map(ok);
      ok = ok && ended;
    } else {
      return peek_invalid_type(struct_expected(shape.name));
    }
    if (!ok) fix_position();
    return ok;
  }

  template <typename T>
  bool read_list(const RecordShape<T>& shape, std::vector<T>& out) {
    int c = skip_ws();
    if (c < 0) return peek_error(Syntax::kEofValue);
    if (c != '[') return peek_invalid_type(kExpectSeq);
    eat();
    bool ok = true;
    bool first = true;
    for (;;) {
      c = skip_ws();
      if (c == ']') break;
      // EOF where an element or separator should start gives "EOF while parsing a list". EOF just
      // after a comma passes the separator and is caught below as "EOF while parsing a value".
      if (!separator(c, first, Syntax::kExpectedListCommaOrEnd, Syntax::kEofList)) {
        ok = false;
        break;
      }
      // Reachable only after a comma, since a ']' before it ended the loop.
      if (c == ']') {
        ok = peek_error(Syntax::kTrailingComma);
        break;
      }
      if (c < 0) {
        ok = peek_error(Syntax::kEofValue);
        break;
      }
      // Each element starts value-initialized, so optional fields absent from its text keep their
      // defaults.
      T item{};
      if (!read_struct(shape, item)) {
        ok = false;
        break;
      }
      out.push_back(std::move(item));
    }
    const bool ended = end_seq(ok);
    ok = ok && ended;
    if (!ok) fix_position();
    return ok;
  }

 private:
  // peek gives -1 at the end and peek_or_null gives 0, which no digit, sign or letter test
  // matches, so number scanning can test bytes without a bounds check.
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  int peek_or_null() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : 0; }
  void eat() { ++pos_; }
  int next() { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }

  // Only the four JSON white-space bytes are skipped. Returns the next byte as 0..255, or -1 at
  // the end, without consuming it.
  int skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }

  // A positioned failure carries its own index, and fix_position later leaves it as it is.
  bool fail_at(std::string text, std::size_t index) {
    failure_ = std::move(text);
    fail_index_ = index;
    positioned_ = true;
    return false;
  }
  // At the last byte read.
  bool error(Syntax code) { return fail_at(syntax_text(code), pos_); }
  // At the byte about to be read.
  bool peek_error(Syntax code) { return fail_at(syntax_text(code), std::min(pos_ + 1, s_.size())); }
  // A data fault has no index of its own; the caller, or read_struct or read_list, ends with
  // fix_position once the value's end is known.
  bool data_error(std::string text) {
    failure_ = std::move(text);
    positioned_ = false;
    return false;
  }
  // Takes the current position only for an unpositioned fault. For a missing field, that is just
  // past the record's '}', which end_map consumed.
  bool fix_position() {
    if (!positioned_) {
      fail_index_ = pos_;
      positioned_ = true;
    }
    return false;
  }

  // Matches the rest of a literal byte by byte: "nul" at the end fails as EOF while parsing a
  // value, and "nulx" as expected ident, both at the byte just read.
  bool parse_ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      const int c = next();
      if (c < 0) return error(Syntax::kEofValue);
      if (c != static_cast<unsigned char>(*rest)) return error(Syntax::kExpectedSomeIdent);
    }
    return true;
  }

  bool parse_colon() {
    const int c = skip_ws();
    if (c == ':') {
      eat();
      return true;
    }
    return peek_error(c >= 0 ? Syntax::kExpectedColon : Syntax::kEofObject);
  }

  // With report false, a closer that is present is still consumed but nothing is recorded, so an
  // earlier fault stays the one reported.
  bool end_map(bool report) {
    const int c = skip_ws();
    if (c == '}') {
      eat();
      return true;
    }
    if (!report) return false;
    if (c == ',') return peek_error(Syntax::kTrailingComma);
    return peek_error(c >= 0 ? Syntax::kTrailingCharacters : Syntax::kEofObject);
  }

  bool end_seq(bool report) {
    int c = skip_ws();
    if (c == ']') {
      eat();
      return true;
    }
    // A comma after the last positional field: if ']' follows, it is a trailing comma; otherwise
    // the array has too many elements, reported as trailing characters at the extra element.
    if (c == ',') {
      eat();
      c = skip_ws();
      if (!report) return false;
      return peek_error(c == ']' ? Syntax::kTrailingComma : Syntax::kTrailingCharacters);
    }
    if (!report) return false;
    return peek_error(c >= 0 ? Syntax::kTrailingCharacters : Syntax::kEofList);
  }

  // --- strings; the opening quote is already read

  bool decode_hex(std::uint16_t& n) {
    // With fewer than four bytes left, the position jumps to the end, so the EOF is reported at
    // the end of the text.
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return error(Syntax::kEofString);
    }
    n = 0;
    bool good = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[pos_ + static_cast<std::size_t>(k)]);
      if (h < 0) good = false;
      n = static_cast<std::uint16_t>((n << 4) | (h & 0xF));
    }
    pos_ += 4;
    // All four digits are consumed before a bad one is reported, so the position is after the
    // escape.
    return good || error(Syntax::kInvalidEscape);
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint16_t n = 0;
    if (!decode_hex(n)) return false;
    // A low surrogate with no high one before it is refused with the lone-surrogate message.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(Syntax::kLoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    for (const char want : {'\\', 'u'}) {
      const int c = peek();
      if (c < 0) return error(Syntax::kEofString);
      eat();
      if (c != want) return error(Syntax::kUnexpectedEndOfHexEscape);
    }
    std::uint16_t n2 = 0;
    if (!decode_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(Syntax::kLoneLeadingSurrogate);
    append_utf8(out, ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return true;
  }

  // Reads a string's rest. With `out` null the string is only skipped: its escapes are checked
  // for shape alone, its UTF-8 is not checked, and a control character is reported at itself
  // rather than after it.
  bool scan_str(std::string* out) {
    const bool keep = out != nullptr;
    if (keep) out->clear();
    for (;;) {
      const std::size_t start = pos_;
      // Plain bytes are copied in runs. The byte the search stops at is treated as a quote, a
      // backslash or, failing both, a control character.
      pos_ = find_json_special_byte(s_, pos_);
      if (keep) out->append(s_.data() + start, pos_ - start);
      if (pos_ == s_.size()) return error(Syntax::kEofString);
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      // Skip mode reports a control byte before pos_ moves past it, and keep mode after, so the
      // two positions differ by one byte.
      if (c < 0x20 && !keep) return error(Syntax::kControlCharacter);
      ++pos_;
      // UTF-8 is checked once, on the whole decoded string, at the closing quote. Escapes only add
      // valid UTF-8, so a fault here comes from raw bytes in the text.
      if (c == '"') return !keep || is_valid_utf8(*out) || error(Syntax::kInvalidUnicodeCodePoint);
      if (c != '\\') return error(Syntax::kControlCharacter);
      char simple = 0;
      switch (next()) {
        case -1: return error(Syntax::kEofString);
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u':
          if (keep) {
            if (!parse_unicode_escape(*out)) return false;
          } else {
            std::uint16_t n = 0;
            if (!decode_hex(n)) return false;
          }
          // The escape's bytes were already appended by the decoder, so the shared append below is
          // bypassed.
          continue;
        default: return error(Syntax::kInvalidEscape);
      }
      if (keep) *out += simple;
    }
  }

  // --- numbers; for a negative one the '-' is already read

  // The float of the token from `start` to here; a magnitude beyond a double is refused, one
  // below it reads as zero.
  bool finish_float(std::size_t start, Number& n) {
    const std::string_view tok = s_.substr(start, pos_ - start);
    double f = 0.0;
    auto res = std::from_chars(tok.data(), tok.data() + tok.size(), f);
    // std::from_chars reports out of range for both huge and tiny magnitudes. Only huge ones are
    // refused, at the token's end; a tiny one keeps its sign, so "-1e-400" reads as -0.0.
    if (res.ec == std::errc::result_out_of_range) {
      if (json_number_overflows(tok)) return error(Syntax::kNumberOutOfRange);
      f = tok[0] == '-' ? -0.0 : 0.0;
    }
    n.kind = Number::kFloat;
    n.f = f;
    return true;
  }

  // Reads one number token. With `n` null it is only skipped: any magnitude passes, and a missing
  // digit is "invalid number" even at the end of the text.
  bool scan_number(bool positive, Number* n) {
    const bool keep = n != nullptr;
    // For a negative number the token starts at the '-' already read, so from_chars sees the sign.
    const std::size_t start = positive ? pos_ : pos_ - 1;
    int first;
    if (keep) {
      first = next();
      if (first < 0) return error(Syntax::kEofValue);
    } else {
      // In skip mode the end reads as 0, which fails the digit test below as invalid number rather
      // than EOF.
      first = peek_or_null();
      if (first != 0) eat();
    }
    std::uint64_t sig = 0;
    bool too_long = false;  // beyond u64: it goes on as a float
    if (first == '0') {
      // A leading zero may not be followed by a digit, so "01" fails at the 1.
      if (is_digit(peek_or_null())) return peek_error(Syntax::kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<std::uint64_t>(first - '0');
      for (int c = peek_or_null(); is_digit(c); c = peek_or_null()) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // sig > (max − digit) / 10 holds exactly when sig × 10 + digit would pass 2^64 − 1. So
        // 18446744073709551615 stays an integer, and 18446744073709551616 turns into a float.
        if (!too_long && sig > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) too_long = true;
        eat();
        if (!too_long) sig = sig * 10 + digit;
      }
    } else {
      return error(Syntax::kInvalidNumber);
    }
    int c = peek_or_null();
    bool is_float = too_long;
    if (c == '.') {
      eat();
      bool digits = false;
      while (is_digit(peek_or_null())) {
        eat();
        digits = true;
      }
      // "1." at the very end is EOF while reading a kept number; in every other case a '.' without
      // digits is an invalid number.
      if (!digits) return peek_error(keep && peek() < 0 ? Syntax::kEofValue : Syntax::kInvalidNumber);
      c = peek_or_null();
      is_float = true;
    }
    if (c == 'e' || c == 'E') {
      eat();
      const int sign = peek_or_null();
      if (sign == '+' || sign == '-') eat();
      int d;
      if (keep) {
        d = next();
        if (d < 0) return error(Syntax::kEofValue);
      } else {
        d = peek_or_null();
        if (d != 0) eat();
      }
      // An exponent needs at least one digit after its optional sign, so "1e" and "1e+" fail.
      if (!is_digit(d)) return error(Syntax::kInvalidNumber);
      while (is_digit(peek_or_null())) eat();
      is_float = true;
    }
    if (!keep) return true;
    if (is_float) return finish_float(start, *n);
    if (positive) {
      n->kind = Number::kUnsigned;
      n->u = sig;
    } else if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      n->kind = Number::kSigned;
      n->i = -static_cast<std::int64_t>(sig - 1) - 1;
    } else {
      // "-0" and integers below i64's range are floats.
      n->kind = Number::kFloat;
      // -0 becomes -0.0 and -9223372036854775809 becomes a float, so a u64 field refuses both as
      // an invalid type.
      n->f = -static_cast<double>(sig);
    }
    return true;
  }

  // Skips one value of any shape; nesting is kept on the heap, so depth is no concern.
  bool ignore_value() {
    // frames is a stack of '[' and '{' bytes for the outer containers. enclosing names the
    // container whose element the next pass reads, and it is pushed onto frames when that element
    // is itself a container.
    std::string frames;
    std::optional<char> enclosing;
    for (;;) {
      int c = skip_ws();
      if (c < 0) return peek_error(Syntax::kEofValue);
      std::optional<char> frame;
      switch (c) {
        case 'n':
          eat();
          if (!parse_ident("ull")) return false;
          break;
        case 't':
          eat();
          if (!parse_ident("rue")) return false;
          break;
        case 'f':
          eat();
          if (!parse_ident("alse")) return false;
          break;
        case '-':
          eat();
          if (!scan_number(false, nullptr)) return false;
          break;
        case '"':
          eat();
          if (!scan_str(nullptr)) return false;
          break;
        case '[':
        case '{':
          if (enclosing) frames += *enclosing;
          enclosing.reset();
          eat();
          frame = static_cast<char>(c);
          break;
        default:
          if (is_digit(c)) {
            if (!scan_number(true, nullptr)) return false;
            break;
          }
          return peek_error(Syntax::kExpectedSomeValue);
      }
      // Right after a container opens, its first token may be an element or its closer, so no
      // comma is accepted; after an element, a comma or the closer must follow.
      bool accept_comma;
      char open;
      if (frame) {
        accept_comma = false;
        open = *frame;
      } else if (enclosing) {
        accept_comma = true;
        open = *enclosing;
        enclosing.reset();
      } else if (!frames.empty()) {
        accept_comma = true;
        open = frames.back();
        frames.pop_back();
      } else {
        // A scalar with no container around it is the whole value.
        return true;
      }
      for (;;) {
        c = skip_ws();
        if (c == ',' && accept_comma) {
          eat();
          break;
        }
        // Each closer pops the next outer container, whose comma or closer is then looked for;
        // with none left, the whole value is done.
        if ((c == ']' && open == '[') || (c == '}' && open == '{')) {
          eat();
          if (frames.empty()) return true;
          open = frames.back();
          frames.pop_back();
          accept_comma = true;
          continue;
        }
        if (c >= 0) {
          if (accept_comma) {
            return peek_error(open == '[' ? Syntax::kExpectedListCommaOrEnd
                                          : Syntax::kExpectedObjectCommaOrEnd);
          }
          // Just after an opener, anything else starts the first element, which the next pass
          // reads and checks.
          break;
        }
        return peek_error(open == '[' ? Syntax::kEofList : Syntax::kEofObject);
      }
      // In an object each element is a key and a colon before its value; keys are scanned only for
      // shape.
      if (open == '{') {
        c = skip_ws();
        if (c != '"') return peek_error(c >= 0 ? Syntax::kKeyMustBeAString : Syntax::kEofObject);
        eat();
        if (!scan_str(nullptr)) return false;
        c = skip_ws();
        if (c != ':') return peek_error(c >= 0 ? Syntax::kExpectedColon : Syntax::kEofObject);
        eat();
      }
      enclosing = open;
    }
  }

  // The value met where `expected` was wanted, read through so the message can name it.
  bool peek_invalid_type(const std::string& expected) {
    // A scalar is read through so its message can name it; a container is named by its opener
    // alone and is not consumed. A malformed value reports its own syntax fault instead, so "nul"
    // where a string is wanted gives expected ident.
    std::string unexpected;
    switch (peek_or_null()) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        unexpected = "null";
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        unexpected = "boolean `true`";
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        unexpected = "boolean `false`";
        break;
      case '-':
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': {
        // The sign is consumed here because scan_number expects it already read for a negative
        // number.
        const bool positive = peek() != '-';
        if (!positive) eat();
        Number n;
        if (!scan_number(positive, &n)) return false;
        unexpected = unexpected_number(n);
        break;
      }
      case '"': {
        eat();
        std::string s;
        if (!scan_str(&s)) return false;
        unexpected = "string " + quoted_for_message(s);
        break;
      }
      case '[': unexpected = "sequence"; break;
      case '{': unexpected = "map"; break;
      default: return peek_error(Syntax::kExpectedSomeValue);
    }
    // The fault is placed at the end of the value read through: 5 in a string field gives "invalid
    // type: integer `5`, expected a string".
    data_error(invalid_type(unexpected, expected));
    return fix_position();
  }

  // --- field values

  bool read_string(std::string& out) {
    const int c = skip_ws();
    if (c < 0) return peek_error(Syntax::kEofValue);
    if (c != '"') return peek_invalid_type(kExpectString);
    eat();
    return scan_str(&out);
  }

  bool read_opt_string(std::optional<std::string>& out) {
    // null clears the field; any other value must be a string, so 5 reports "expected a string".
    if (skip_ws() == 'n') {
      eat();
      out.reset();
      return parse_ident("ull");
    }
    std::string s;
    if (!read_string(s)) return false;
    out = std::move(s);
    return true;
  }

  bool read_bool(bool& out) {
    const int c = skip_ws();
    if (c < 0) return peek_error(Syntax::kEofValue);
    if (c == 't') {
      eat();
      out = true;
      return parse_ident("rue");
    }
    if (c == 'f') {
      eat();
      out = false;
      return parse_ident("alse");
    }
    return peek_invalid_type(kExpectBool);
  }

  bool read_number(const char* expected, Number& n) {
    const int c = skip_ws();
    if (c < 0) return peek_error(Syntax::kEofValue);
    if (c == '-') {
      eat();
      return scan_number(false, &n);
    }
    if (is_digit(c)) return scan_number(true, &n);
    return peek_invalid_type(expected);
  }

  bool read_u64(std::uint64_t& out) {
    Number n;
    if (!read_number(kExpectU64, n)) return false;
    // The conversion's reason has no position, so it is placed at the number's end: -3 is refused
    // as an invalid value, not an invalid type.
    if (auto problem = number_as_u64(n, out)) {
      data_error(std::move(*problem));
      return fix_position();
    }
    return true;
  }

  bool read_f64(double& out) {
    Number n;
    if (!read_number(kExpectF64, n)) return false;
    out = number_as_f64(n);
    return true;
  }

  template <typename R>
  bool read_field(const Field<R>& field, R& out) {
    // The field's member alternative picks the reader at compile time. A Nested entry hands the
    // whole reader and record to its own function, and the last branch serves double members.
    return std::visit(
        [&](auto member) -> bool {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, Nested<R>>) {
            return member.read(*this, out);
          } else if constexpr (std::is_same_v<M, std::string R::*>) {
            return read_string(out.*member);
          } else if constexpr (std::is_same_v<M, std::optional<std::string> R::*>) {
            return read_opt_string(out.*member);
          } else if constexpr (std::is_same_v<M, bool R::*>) {
            return read_bool(out.*member);
          } else if constexpr (std::is_same_v<M, std::uint64_t R::*>) {
            return read_u64(out.*member);
          } else {
            return read_f64(out.*member);
          }
        },
        field.member);
  }

  // Before each member of an object or element of an array, with its first byte in `c`: the
  // separator after the first one is eaten and `c` moves past it. False with the failure when
  // neither a separator nor the end stands there.
  bool separator(int& c, bool& first, Syntax comma_or_end, Syntax eof) {
    // A comma is taken only between items. For the first item no separator is wanted, so a leading
    // comma is left for the value reader to refuse as expected value.
    if (c == ',' && !first) {
      eat();
      c = skip_ws();
      return true;
    }
    if (c < 0) return peek_error(eof);
    if (!first) return peek_error(comma_or_end);
    first = false;
    return true;
  }

  template <typename R>
  bool visit_map(const RecordShape<R>& shape, R& out) {
    // Bit i of seen marks field i as read, for the duplicate and missing checks.
    std::uint32_t seen = 0;
    bool first = true;
    std::string key;
    // next_field is the index after the last matched field, the first candidate for the next key.
    std::size_t next_field = 0;
    for (;;) {
      int c = skip_ws();
      if (c == '}') break;
      if (!separator(c, first, Syntax::kExpectedObjectCommaOrEnd, Syntax::kEofObject)) return false;
      // After a comma, '}' is a trailing comma; a key that is not a string is refused before
      // anything else about it is read.
      if (c == '"') {
        eat();
        if (!scan_str(&key)) return false;
      } else if (c == '}') {
        return peek_error(Syntax::kTrailingComma);
      } else {
        return peek_error(c >= 0 ? Syntax::kKeyMustBeAString : Syntax::kEofValue);
      }
      // Keys usually come in declaration order: try the one after the last first.
      const int index = next_field < shape.fields.size() && key == shape.fields[next_field].name
                            ? static_cast<int>(next_field)
                            : find_field(shape, key);
      if (index < 0) {
        // An unknown key's value is skipped whole, and a repeated unknown key passes, since only
        // known fields have bits.
        if (!parse_colon() || !ignore_value()) return false;
        continue;
      }
      next_field = static_cast<std::size_t>(index) + 1;
      const std::uint32_t bit = std::uint32_t{1} << index;
      const Field<R>& field = shape.fields[static_cast<std::size_t>(index)];
      // A repeated key is refused even when its first value was null.
      if (seen & bit) return data_error(duplicate_field(field.name));
      seen |= bit;
      if (!parse_colon() || !read_field(field, out)) return false;
    }
    // Required fields are checked only once the closing '}' is seen, in declaration order, so the
    // first missing field in the shape is reported, not the first in the text.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      const Field<R>& field = shape.fields[i];
      if (field.required() && !(seen & (std::uint32_t{1} << i))) {
        return data_error(missing_field(field.name));
      }
    }
    return true;
  }

  template <typename R>
  bool visit_seq(const RecordShape<R>& shape, R& out) {
    bool first = true;
    // Elements map to fields by position; extra ones are left for end_seq to refuse.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      int c = skip_ws();
      // Too few elements are a length fault counting the elements read: ["x"] for a three-field
      // shape gives "invalid length 1, expected struct NAME with 3 elements".
      if (c == ']') return data_error(invalid_length(i, struct_elements_expected(shape.name, shape.fields.size())));
      if (!separator(c, first, Syntax::kExpectedListCommaOrEnd, Syntax::kEofList)) return false;
      if (c == ']') return peek_error(Syntax::kTrailingComma);
      if (c < 0) return peek_error(Syntax::kEofValue);
      if (!read_field(shape.fields[i], out)) return false;
    }
    return true;
  }

  // s_ views the caller's text, and pos_ is the index of the next byte to read.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::string failure_;
  // fail_index_ is the index that Reader::message turns into a line and column; positioned_ says
  // whether it has been set for the current failure.
  std::size_t fail_index_ = 0;
  bool positioned_ = false;
};

namespace {

template <typename T, typename F>
Result<T> read_whole_text(std::string_view text, F read) {
  Reader reader(text);
  T out{};
  // out is value-initialized first; a failure at any point, or anything but white space after the
  // value, yields the positioned message.
  if (!read(reader, out) || !reader.end()) return error(reader.message());
  return out;
}

template <typename R>
Result<R> read_record_text(std::string_view text, const RecordShape<R>& shape) {
  return read_whole_text<R>(text, [&](Reader& r, R& out) { return r.read_struct(shape, out); });
}

}  // namespace

// These let code that holds only a Reader read a preview's items, its public preview and its
// snapshots in place.
bool read_preview_items(Reader& r, Preview& p) { return r.read_list(kPreviewItem, p.items); }
bool read_public(Reader& r, StoredPreview& p) { return r.read_struct(kPreview, p.publicPreview); }
bool read_snapshots(Reader& r, StoredPreview& p) { return r.read_list(kSourceSnapshot, p.snapshots); }

}  // namespace json_detail

using namespace json_detail;

Result<FileAnalysis> visit_file_analysis_json_map(std::string_view text) {
  return read_record_text(text, kFileAnalysis);
}

Status visit_file_analysis_json_into(std::string_view text, FileAnalysis& out) {
  // Every field of the record is required, so a successful read sets them all.
  Reader reader(text);
  // Fields are written into out as they are read, so on failure out keeps the ones read before the
  // fault.
  if (!reader.read_struct(kFileAnalysis, out) || !reader.end()) return error(reader.message());
  return ok_status();
}

Result<Settings> visit_settings_json_map(std::string_view text) {
  return read_record_text(text, kSettings);
}

Result<StoredPreview> visit_stored_preview_json(std::string_view text) {
  return read_record_text(text, kStoredPreview);
}

Result<Preview> visit_preview_json_map(std::string_view text) {
  return read_record_text(text, kPreview);
}

Result<PreviewItem> visit_preview_item_json_map(std::string_view text) {
  return read_record_text(text, kPreviewItem);
}

// The whole text must be an array of snapshot records; an empty array yields an empty vector.
Result<std::vector<SourceSnapshot>> visit_source_snapshot_json_map(std::string_view text) {
  return read_whole_text<std::vector<SourceSnapshot>>(
      text, [](Reader& r, std::vector<SourceSnapshot>& out) { return r.read_list(kSourceSnapshot, out); });
}

}  // namespace quorvane
