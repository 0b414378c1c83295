#include "records/json_messages.h"

#include <unicode/uchar.h>

#include "records/bytes.h"
#include "records/json_number.h"
#include "records/text.h"

namespace quorvane::json_detail {
namespace {

// Printable ASCII, U+0020 included, returns early, so U+00A0 and the other space separators reach
// the category test and are escaped.
bool needs_unicode_escape(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
  // A combining mark is escaped whatever its general category.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string m = "invalid type: ";
  m += unexpected;
  m += ", expected ";
  m += expected;
  return m;
}

std::string invalid_length(std::size_t len, std::string_view expected) {
  std::string m = "invalid length ";
  append_json_u64(m, len);
  m += ", expected ";
  m += expected;
  return m;
}

std::string struct_expected(std::string_view name) { return "struct " + std::string(name); }

std::string struct_elements_expected(std::string_view name, std::size_t n) {
  std::string m = "struct " + std::string(name) + " with ";
  append_json_u64(m, n);
  // Singular only for exactly one: 1 element, but 0 elements and 3 elements.
  m += n == 1 ? " element" : " elements";
  return m;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string unexpected_number(const Number& n) {
  std::string m;
  switch (n.kind) {
    case Number::kUnsigned:
      m = "integer `";
      append_json_u64(m, n.u);
      break;
    case Number::kSigned:
      m = "integer `";
      append_json_i64(m, n.i);
      break;
    case Number::kFloat:
      m = "floating point `" + json_f64_for_message(n.f);
      break;
  }
  m += '`';
  return m;
}

std::string quoted_for_message(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t c = next_code_point(s, pos);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (needs_unicode_escape(c)) {
          out += "\\u{";
          std::string hex;
          for (char32_t x = c; x != 0 || hex.empty(); x >>= 4) hex.insert(hex.begin(), hex_digit(x));
          out += hex;
          out += '}';
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> number_as_u64(const Number& n, std::uint64_t& out) {
  switch (n.kind) {
    case Number::kUnsigned:
      out = n.u;
      return std::nullopt;
    case Number::kSigned:
      if (n.i >= 0) {
        out = static_cast<std::uint64_t>(n.i);
        return std::nullopt;
      }
      // Only a negative integer gets "invalid value": -3 yields "invalid value: integer `-3`,
      // expected u64".
      return "invalid value: " + unexpected_number(n) + ", expected " + kExpectU64;
    case Number::kFloat:
      break;
  }
  // Any float is an invalid type for a u64, even an integral one: 5.0 yields "invalid type:
  // floating point `5.0`, expected u64".
  return invalid_type(unexpected_number(n), kExpectU64);
}

// An integer becomes the nearest double, so a u64 above 2^53 may lose low digits.
double number_as_f64(const Number& n) {
  switch (n.kind) {
    case Number::kUnsigned: return static_cast<double>(n.u);
    case Number::kSigned: return static_cast<double>(n.i);
    case Number::kFloat: break;
  }
  return n.f;
}

}  // namespace quorvane::json_detail
