/*
 * Turns the program's records into JSON text and reads them back, with every failure message
 * worded and positioned the way serde_json words and positions them. Writers append fields in a
 * fixed key order straight into a caller's string, escaping strings and writing floats in their
 * shortest round-trip form. Stored texts are read by a single-pass Reader driven by RecordShape
 * tables, which map each key to a member pointer or to a nested reader function; a record may come
 * as an object or as a positional array. The Reader keeps a failure with a byte index, or, for
 * data errors, without one until the enclosing read pins it to where reading stopped. Command
 * arguments that arrive already parsed as nlohmann::ordered_json go through decode_value, which
 * uses the same tables and message builders but reports no position.
 */
#include "records/json.h"

#include <unicode/uchar.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>

#include "records/text.h"

namespace quorvane {
namespace {

// True when one of the eight bytes of `block` is below 0x20, '"' or '\\': the bytes that a JSON
// string cannot hold as they are.
bool block_needs_escape(std::uint64_t block) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // Subtracting 1 from each byte sets a byte's high bit only when the byte was zero, and `& ~v`
  // drops bytes whose high bit was already set; XOR with a repeated '"' or '\\' turns a matching
  // byte into zero, and subtracting 0x20 instead flags every byte below 0x20. The result only says
  // that the block holds such a byte, not which one, and bytes from 0x80 up never count.
  const std::uint64_t below_space = (block - kOnes * 0x20) & ~block & kHigh;
  return (below_space | has_zero(block ^ (kOnes * '"')) | has_zero(block ^ (kOnes * '\\'))) != 0;
}

// The position of the first byte from `pos` on that a JSON string cannot hold as it is, or the
// text's size.
std::size_t find_special_byte(std::string_view text, std::size_t pos) {
  // Reads eight bytes at a time through memcpy, so the text needs no alignment; `pos` must not
  // exceed the text's size or the subtraction wraps. A flagged block stops the fast loop and the
  // byte loop below finds the exact byte.
  while (text.size() - pos >= 8) {
    std::uint64_t block;
    std::memcpy(&block, text.data() + pos, 8);
    if (block_needs_escape(block)) break;
    pos += 8;
  }
  for (; pos < text.size(); ++pos) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return pos;
}

// ---------------------------------------------------------------------------
// Numbers as text

// The shortest digits that read back as `v`: value = 0.DIGITS × 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// std::to_chars with a format but no precision writes the shortest digits that read back exactly:
// 2400.0 comes out as "2.4e+03", giving digits "24" and point 3 + 1 = 4, since 0.24 × 10^4 = 2400.
// Zero gives digits "0" and point 1.
ShortestDigits shortest_digits(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDigits d;
  std::size_t i = 0;
  if (t[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < t.size() && t[i] != 'e'; ++i) {
    if (t[i] != '.') d.digits += t[i];
  }
  ++i;  // 'e'
  // from_chars takes no leading '+', so the '+' of "e+03" is skipped here; a '-' stays for
  // from_chars to read.
  if (i < t.size() && t[i] == '+') ++i;
  int exp = 0;
  std::from_chars(t.data() + i, t.data() + t.size(), exp);
  d.point = exp + 1;
  return d;
}

void append_u64(std::string& out, std::uint64_t n) {
  // Twenty-four bytes hold any u64 (20 digits) or i64 (a sign and 19 digits), so to_chars cannot
  // run out of room here or in append_i64.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

// How a float is shown inside a reader's message: the same shortest form the writer uses, as
// serde_json shows it (2.4e3 -> "2400.0", 2^64 -> "1.8446744073709552e19").
std::string float_for_message(double v) {
  // NaN and the infinities are named here because append_json_f64 would write them as null.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  append_json_f64(out, v);
  return out;
}

// ---------------------------------------------------------------------------
// Writers' small pieces

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void append_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

void append_string_list(std::string& out, const std::vector<std::string>& items) {
  serialize_array(out, items, [](std::string& o, const std::string& s) { append_json_string(o, s); });
}

}  // namespace

// Copies the text in stretches: `run` marks the first byte not yet copied, each special byte
// flushes the stretch before it and is replaced by its escape, and the tail is copied after the
// loop. Bytes from 0x80 up pass through unchanged, so the output is UTF-8 exactly when the input
// is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  // Restarting the search at i + 1 stays in bounds because i is below the text's size.
  for (std::size_t i = find_special_byte(text, 0); i < text.size(); i = find_special_byte(text, i + 1)) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void append_json_f64(std::string& out, double v) {
  // JSON has no form for NaN or infinity, so they are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Exponent form only outside 1e-5 .. 1e16, as serde_json (ryu) writes floats.
  ShortestDigits d = shortest_digits(v);
  // With n digits and value 0.DIGITS × 10^kk, k = kk − n is the count of zeros that follow the
  // digits when it is not negative.
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  const int k = kk - n;
  if (d.negative) out += '-';
  // Whole numbers below 10^16 get their trailing zeros and ".0": 2400 has digits "24", kk 4 and k
  // 2, giving "2400.0"; 10^16 itself has kk 17 and takes the exponent form.
  if (0 <= k && kk <= 16) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(d.digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    append_i64(out, kk - 1);
  }
}

// Keys go out in a fixed order with no white space, and strings through append_json_string, so a
// record is always a single line of text.
void serialize_workspace(std::string& out, const Workspace& v) {
  out += "{\"id\":";
  append_json_string(out, v.id);
  out += ",\"name\":";
  append_json_string(out, v.name);
  out += ",\"rootPath\":";
  append_opt_string(out, v.rootPath);
  out += ",\"namingTemplate\":";
  append_json_string(out, v.namingTemplate);
  out += ",\"createdAt\":";
  append_json_string(out, v.createdAt);
  out += ",\"isDemo\":";
  append_bool(out, v.isDemo);
  out += '}';
}

// The key order matches kFileAnalysisFields, so when this text is read back the reader's next-key
// guess hits on every key.
void serialize_file_analysis(std::string& out, const FileAnalysis& v) {
  out += "{\"fileId\":";
  append_json_string(out, v.fileId);
  out += ",\"originalName\":";
  append_json_string(out, v.originalName);
  out += ",\"extension\":";
  append_json_string(out, v.extension);
  out += ",\"detectedProject\":";
  append_json_string(out, v.detectedProject);
  out += ",\"documentType\":";
  append_json_string(out, v.documentType);
  out += ",\"title\":";
  append_json_string(out, v.title);
  out += ",\"version\":";
  append_json_string(out, v.version);
  out += ",\"authorOrOwner\":";
  append_json_string(out, v.authorOrOwner);
  out += ",\"detectedDate\":";
  append_json_string(out, v.detectedDate);
  out += ",\"suggestedName\":";
  append_json_string(out, v.suggestedName);
  out += ",\"suggestedFolder\":";
  append_json_string(out, v.suggestedFolder);
  out += ",\"confidence\":";
  append_json_f64(out, v.confidence);
  out += ",\"reasoningSummary\":";
  append_json_string(out, v.reasoningSummary);
  out += ",\"provider\":";
  append_json_string(out, v.provider);
  out += '}';
}

// Counts are bare integers, and an absent analysis is written as null rather than as an empty
// object.
void serialize_file_record(std::string& out, const FileRecord& v) {
  out += "{\"id\":";
  append_json_string(out, v.id);
  out += ",\"workspaceId\":";
  append_json_string(out, v.workspaceId);
  out += ",\"path\":";
  append_json_string(out, v.path);
  out += ",\"name\":";
  append_json_string(out, v.name);
  out += ",\"extension\":";
  append_json_string(out, v.extension);
  out += ",\"size\":";
  append_u64(out, v.size);
  out += ",\"createdAt\":";
  append_opt_string(out, v.createdAt);
  out += ",\"modifiedAt\":";
  append_opt_string(out, v.modifiedAt);
  out += ",\"sha256\":";
  append_json_string(out, v.sha256);
  out += ",\"duplicateOf\":";
  append_opt_string(out, v.duplicateOf);
  out += ",\"status\":";
  append_json_string(out, v.status);
  out += ",\"extractError\":";
  append_opt_string(out, v.extractError);
  out += ",\"analysis\":";
  if (v.analysis) {
    serialize_file_analysis(out, *v.analysis);
  } else {
    out += "null";
  }
  out += '}';
}

// Key order matches kSettingsFields, which is also the element order a positional Settings array
// must follow.
void serialize_settings(std::string& out, const Settings& v) {
  out += "{\"aiProvider\":";
  append_json_string(out, v.aiProvider);
  out += ",\"apiEndpoint\":";
  append_json_string(out, v.apiEndpoint);
  out += ",\"apiKey\":";
  append_json_string(out, v.apiKey);
  out += ",\"model\":";
  append_json_string(out, v.model);
  out += ",\"defaultNamingTemplate\":";
  append_json_string(out, v.defaultNamingTemplate);
  out += ",\"suggestMoveFiles\":";
  append_bool(out, v.suggestMoveFiles);
  out += ",\"scanSubdirectories\":";
  append_bool(out, v.scanSubdirectories);
  out += ",\"maxAiTextLength\":";
  append_u64(out, v.maxAiTextLength);
  out += ",\"theme\":";
  append_json_string(out, v.theme);
  out += '}';
}

void serialize_activity_entry(std::string& out, const ActivityEntry& v) {
  out += "{\"id\":";
  append_json_string(out, v.id);
  out += ",\"workspaceId\":";
  append_opt_string(out, v.workspaceId);
  out += ",\"kind\":";
  append_json_string(out, v.kind);
  out += ",\"message\":";
  append_json_string(out, v.message);
  out += ",\"createdAt\":";
  append_json_string(out, v.createdAt);
  out += '}';
}

void serialize_preview_item(std::string& out, const PreviewItem& v) {
  out += "{\"fileId\":";
  append_json_string(out, v.fileId);
  out += ",\"oldPath\":";
  append_json_string(out, v.oldPath);
  out += ",\"newPath\":";
  append_json_string(out, v.newPath);
  out += ",\"kind\":";
  append_json_string(out, v.kind);
  out += ",\"message\":";
  append_opt_string(out, v.message);
  out += '}';
}

// Items use the same per-item writer as transaction results; the key order matches kPreviewFields.
void serialize_preview(std::string& out, const Preview& v) {
  out += "{\"previewId\":";
  append_json_string(out, v.previewId);
  out += ",\"workspaceId\":";
  append_json_string(out, v.workspaceId);
  out += ",\"items\":";
  serialize_array(out, v.items, serialize_preview_item);
  out += ",\"renameCount\":";
  append_u64(out, v.renameCount);
  out += ",\"moveCount\":";
  append_u64(out, v.moveCount);
  out += ",\"skipCount\":";
  append_u64(out, v.skipCount);
  out += ",\"conflictCount\":";
  append_u64(out, v.conflictCount);
  out += ",\"expiresAt\":";
  append_json_string(out, v.expiresAt);
  out += '}';
}

// Key order matches kSourceSnapshotFields.
void serialize_source_snapshot(std::string& out, const SourceSnapshot& v) {
  out += "{\"fileId\":";
  append_json_string(out, v.fileId);
  out += ",\"path\":";
  append_json_string(out, v.path);
  out += ",\"sha256\":";
  append_json_string(out, v.sha256);
  out += ",\"size\":";
  append_u64(out, v.size);
  out += ",\"suggestedName\":";
  append_json_string(out, v.suggestedName);
  out += ",\"suggestedFolder\":";
  append_json_string(out, v.suggestedFolder);
  out += '}';
}

// Nests the whole public preview under "public", beside the snapshots, which is the shape
// kStoredPreview reads back.
void serialize_stored_preview(std::string& out, const StoredPreview& v) {
  out += "{\"public\":";
  serialize_preview(out, v.publicPreview);
  out += ",\"snapshots\":";
  serialize_array(out, v.snapshots, serialize_source_snapshot);
  out += '}';
}

// Warnings are written as an array of JSON strings, each escaped like any other string.
void serialize_scan_result(std::string& out, const ScanResult& v) {
  out += "{\"scanned\":";
  append_u64(out, v.scanned);
  out += ",\"files\":";
  serialize_array(out, v.files, serialize_file_record);
  out += ",\"warnings\":";
  append_string_list(out, v.warnings);
  out += '}';
}

void serialize_analyze_result(std::string& out, const AnalyzeResult& v) {
  out += "{\"analyzed\":";
  append_u64(out, v.analyzed);
  out += ",\"files\":";
  serialize_array(out, v.files, serialize_file_record);
  out += '}';
}

void serialize_transaction_result(std::string& out, const TransactionResult& v) {
  out += "{\"id\":";
  append_json_string(out, v.id);
  out += ",\"status\":";
  append_json_string(out, v.status);
  out += ",\"applied\":";
  append_u64(out, v.applied);
  out += ",\"undone\":";
  append_u64(out, v.undone);
  out += ",\"items\":";
  serialize_array(out, v.items, serialize_preview_item);
  out += ",\"message\":";
  append_json_string(out, v.message);
  out += '}';
}

void serialize_progress_payload(std::string& out, const ProgressPayload& v) {
  out += "{\"phase\":";
  append_json_string(out, v.phase);
  out += ",\"current\":";
  append_u64(out, v.current);
  out += ",\"total\":";
  append_u64(out, v.total);
  out += '}';
}

// ===========================================================================
// Reading. The messages follow serde_json's wording, which the page and the stored texts of
// earlier versions already use; so do the positions ("at line L column C", 1-based line, the
// column counting bytes of the line up to the offending one).

namespace {

// How a string value is quoted in a message: Rust's debug form of a str.
bool needs_unicode_escape(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return false;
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

std::string quoted_for_message(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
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
          // Builds hex digits from the lowest nibble up, inserting each at the front, so there are
          // no leading zeros; the `hex.empty()` test still gives a code point of 0 one digit.
          for (char32_t x = c; x != 0 || hex.empty(); x >>= 4) hex.insert(hex.begin(), kHex[x & 0xF]);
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

// Gives messages such as "invalid type: null, expected a string".
std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string m = "invalid type: ";
  m += unexpected;
  m += ", expected ";
  m += expected;
  return m;
}

std::string invalid_length(std::size_t len, std::string_view expected) {
  std::string m = "invalid length ";
  append_u64(m, len);
  m += ", expected ";
  m += expected;
  return m;
}

std::string struct_expected(std::string_view name) { return "struct " + std::string(name); }

// struct_elements_expected("PreviewItem", 5) gives "struct PreviewItem with 5 elements"; a count
// of 1 takes the singular.
std::string struct_elements_expected(std::string_view name, std::size_t n) {
  std::string m = "struct " + std::string(name) + " with ";
  append_u64(m, n);
  m += n == 1 ? " element" : " elements";
  return m;
}

// The expected-type words are shared by the text reader and the argument decoder, so both word a
// mismatch alike.
constexpr const char* kExpectString = "a string";
constexpr const char* kExpectBool = "a boolean";
constexpr const char* kExpectU64 = "u64";
constexpr const char* kExpectF64 = "f64";
constexpr const char* kExpectSeq = "a sequence";

// A number as the parser met it.
struct Number {
  // `kind` tells which one of u, i and f holds the value; the other two are not read.
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Quotes the number in backquotes as serde_json does: integer `-5`, floating point `2400.0`.
std::string unexpected_number(const Number& n) {
  std::string m;
  switch (n.kind) {
    case Number::kUnsigned:
      m = "integer `";
      append_u64(m, n.u);
      break;
    case Number::kSigned:
      m = "integer `";
      append_i64(m, n.i);
      break;
    case Number::kFloat:
      m = "floating point `" + float_for_message(n.f);
      break;
  }
  m += '`';
  return m;
}

// A u64 field takes an integer token from 0 to 2^64 − 1 and nothing else.
std::optional<std::string> number_as_u64(const Number& n, std::uint64_t& out) {
  // Returns no message on success. A negative integer is the right type with a wrong value
  // ("invalid value: integer `-5`, expected u64"); any float, even 5.0, is the wrong type
  // ("invalid type: floating point `5.0`, expected u64").
  switch (n.kind) {
    case Number::kUnsigned:
      out = n.u;
      return std::nullopt;
    case Number::kSigned:
      if (n.i >= 0) {
        out = static_cast<std::uint64_t>(n.i);
        return std::nullopt;
      }
      return "invalid value: " + unexpected_number(n) + ", expected " + kExpectU64;
    case Number::kFloat:
      break;
  }
  return invalid_type(unexpected_number(n), kExpectU64);
}

double number_as_f64(const Number& n) {
  switch (n.kind) {
    // Integers above 2^53 may not convert exactly and lose their last digits.
    case Number::kUnsigned: return static_cast<double>(n.u);
    case Number::kSigned: return static_cast<double>(n.i);
    case Number::kFloat: break;
  }
  return n.f;
}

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
  // Reached only for a value outside the enumerators.
  return "invalid JSON";
}

// Takes an int so that the -1 and 0 the reader's peeks give at the end of the text are simply not
// digits.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when a well-formed number token whose float is out of range is too large (rather than
// too small) for a double.
bool token_is_huge(std::string_view tok) {
  // Expects a token the number grammar has already accepted. `lead` is the power of ten of the
  // first non-zero digit, so lead + exp ≥ 0 means a magnitude of at least 1, which can be out of
  // range only by being too large: "1e400" has lead 0 and exp 400 and is huge, while "0.05e-400"
  // has lead −2 and exp −400 and is an underflow.
  std::size_t i = 0;
  if (i < tok.size() && tok[i] == '-') ++i;
  long lead = 0;  // decimal position of the first non-zero digit, 0 for the units
  bool found = false;
  const std::size_t int_start = i;
  while (i < tok.size() && is_digit(tok[i])) ++i;
  const std::size_t int_len = i - int_start;
  for (std::size_t j = 0; j < int_len && !found; ++j) {
    if (tok[int_start + j] != '0') {
      lead = static_cast<long>(int_len - 1 - j);
      found = true;
    }
  }
  if (i < tok.size() && tok[i] == '.') {
    ++i;
    for (long j = 1; i < tok.size() && is_digit(tok[i]); ++i, ++j) {
      if (!found && tok[i] != '0') {
        lead = -j;
        found = true;
      }
    }
  }
  long exp = 0;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < tok.size() && (tok[i] == '+' || tok[i] == '-')) neg = tok[i++] == '-';
    for (; i < tok.size(); ++i) {
      // Stops adding digits once the exponent reaches 10^8, far past any double's range, so `exp`
      // cannot overflow.
      if (exp < 100000000) exp = exp * 10 + (tok[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // A token of zeros alone has no lead digit and is never called huge.
  return found && lead + exp >= 0;
}

class Reader;

// One field of a record: its key and where its value goes.
template <typename R>
struct Field {
  using Nested = bool (*)(Reader&, R&);
  const char* name;
  // A table entry's braces pick the alternative from the member pointer's type:
  // &Settings::maxAiTextLength selects the uint64_t one, and &read_preview_items the Nested one.
  std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*, std::uint64_t R::*,
               double R::*, Nested>
      member;

  // Only optional strings may be left out of an object; every other kind, nested readers included,
  // must appear. A positional array needs every field whatever its kind.
  bool required() const { return !std::holds_alternative<std::optional<std::string> R::*>(member); }
};

template <typename R>
struct RecordShape {
  // The record's name, used only in messages such as "struct Settings".
  const char* name;
  std::span<const Field<R>> fields;
};

template <typename R>
int find_field(const RecordShape<R>& shape, std::string_view key) {
  // Linear search in table order; -1 for a key the record does not have.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (key == shape.fields[i].name) return static_cast<int>(i);
  }
  return -1;
}

// A strict pass over one stored text. Each read_* function leaves the failure in the reader and
// returns false; a failure without a position takes the position where its value ended.
class Reader {
 public:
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
    append_u64(m, line);
    m += " column ";
    append_u64(m, fail_index_ - start_of_line);
    return m;
  }

  // Only white space may follow the value.
  bool end() {
    // skip_ws gives -1 only at the end of the text; any other byte is reported as trailing
    // characters.
    if (skip_ws() >= 0) return peek_error(Syntax::kTrailingCharacters);
    return true;
  }

  template <typename R>
  bool read_struct(const RecordShape<R>& shape, R& out) {
    // A record may be written as an object keyed by field name or as an array holding the fields
    // in table order.
    const int c = skip_ws();
    if (c < 0) return peek_error(Syntax::kEofValue);
    bool ok;
    if (c == '[') {
      eat();
      ok = visit_seq(shape, out);
      // The closing bracket is still looked for after a failure, with reporting off so the first
      // message is kept; when it is there it is eaten, so a data error such as a missing field is
      // placed at that bracket.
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
    // Gives a data error from this record, which has no position yet, the position where reading
    // stopped; a positioned failure keeps its own.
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
      if (c == ',' && !first) {
        eat();
        c = skip_ws();
      } else if (c >= 0) {
        if (!first) {
          ok = peek_error(Syntax::kExpectedListCommaOrEnd);
          break;
        }
        first = false;
      } else {
        ok = peek_error(Syntax::kEofList);
        break;
      }
      if (c == ']') {
        ok = peek_error(Syntax::kTrailingComma);
        break;
      }
      if (c < 0) {
        ok = peek_error(Syntax::kEofValue);
        break;
      }
      // Each item starts value-initialised, so optional fields left out stay empty; items read
      // before a failure remain in `out`.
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
  // Neither peek moves pos_. peek gives -1 at the end of the text, peek_or_null gives 0 there, so
  // digit and character tests need no separate end check.
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  int peek_or_null() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : 0; }
  void eat() { ++pos_; }
  // Consumes the byte it returns, except at the end of the text.
  int next() { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }

  // Skips only the four JSON white-space bytes and returns the next byte without consuming it, or
  // -1 at the end.
  int skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }

  // Every failure helper returns false so a read can return it directly; the index set here is the
  // one message() counts from.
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
  // A failure in the data rather than the syntax: it has no position until fix_position gives it
  // one.
  bool data_error(std::string text) {
    failure_ = std::move(text);
    positioned_ = false;
    return false;
  }
  // Pins an unpositioned failure to pos_ and leaves a positioned one alone; always false, for use
  // in a return.
  bool fix_position() {
    if (!positioned_) {
      fail_index_ = pos_;
      positioned_ = true;
    }
    return false;
  }

  // The keyword's first letter has already been eaten and `rest` is the remainder, e.g. "ull" for
  // null. Running out of text reports EOF while parsing a value; a differing byte reports expected
  // ident at that byte.
  bool parse_ident(const char* rest) {
    for (; *rest != '\0'; ++rest) {
      const int c = next();
      if (c < 0) return error(Syntax::kEofValue);
      if (c != static_cast<unsigned char>(*rest)) return error(Syntax::kExpectedSomeIdent);
    }
    return true;
  }

  // At the end of the text the message is the object's EOF one rather than a value's.
  bool parse_colon() {
    const int c = skip_ws();
    if (c == ':') {
      eat();
      return true;
    }
    return peek_error(c >= 0 ? Syntax::kExpectedColon : Syntax::kEofObject);
  }

  // With `report` false a missing '}' fails silently, keeping the failure already recorded.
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

  // After a complete positional record a comma means more elements than fields: "trailing comma"
  // when ']' follows it, otherwise "trailing characters". The comma is eaten even when not
  // reporting.
  bool end_seq(bool report) {
    int c = skip_ws();
    if (c == ']') {
      eat();
      return true;
    }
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
    // Fewer than four bytes left is an unterminated string, and pos_ moves to the end so the error
    // lands on the last byte. All four bytes are consumed even when one is not hex, so that error
    // lands on the fourth.
    if (s_.size() - pos_ < 4) {
      pos_ = s_.size();
      return error(Syntax::kEofString);
    }
    n = 0;
    bool good = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[pos_ + static_cast<std::size_t>(k)]);
      if (h < 0) good = false;
      // A bad digit contributes 0xF here, but `n` is not used once `good` is false.
      n = static_cast<std::uint16_t>((n << 4) | (h & 0xF));
    }
    pos_ += 4;
    return good || error(Syntax::kInvalidEscape);
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint16_t n = 0;
    if (!decode_hex(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return error(Syntax::kLoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return true;
    }
    // Each byte is eaten before it is compared, so a wrong byte is reported at itself.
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

  // Copies the plain stretches found by find_special_byte with one append each and decodes escapes
  // between them. `out` is cleared first, so a caller may reuse one buffer, as visit_map does for
  // its keys. Raw bytes below 0x20 are refused.
  bool parse_str(std::string& out) {
    out.clear();
    for (;;) {
      const std::size_t start = pos_;
      pos_ = find_special_byte(s_, pos_);
      out.append(s_.data() + start, pos_ - start);
      if (pos_ == s_.size()) return error(Syntax::kEofString);
      const char c = s_[pos_++];
      // The UTF-8 check runs over the decoded value, escapes included, and its error is reported
      // at the closing quote.
      if (c == '"') return is_valid_utf8(out) || error(Syntax::kInvalidUnicodeCodePoint);
      if (c != '\\') return error(Syntax::kControlCharacter);
      const int e = next();
      switch (e) {
        case -1: return error(Syntax::kEofString);
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!parse_unicode_escape(out)) return false;
          break;
        default: return error(Syntax::kInvalidEscape);
      }
    }
  }

  // Applies the same escape and control-byte checks as parse_str but builds nothing, and neither
  // pairs surrogates nor checks UTF-8.
  bool ignore_str() {
    for (;;) {
      if (pos_ == s_.size()) return error(Syntax::kEofString);
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        eat();
        return true;
      }
      if (c == '\\') {
        eat();
        const int e = next();
        switch (e) {
          case -1: return error(Syntax::kEofString);
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case 'u': {
            std::uint16_t n = 0;
            if (!decode_hex(n)) return false;
            break;
          }
          default: return error(Syntax::kInvalidEscape);
        }
      } else if (c < 0x20) {
        return error(Syntax::kControlCharacter);
      } else {
        eat();
      }
    }
  }

  // --- numbers; for a negative one the '-' is already read

  bool finish_float(std::size_t start, Number& n) {
    // Converts the whole token, sign included. from_chars reports out of range both ways, so
    // token_is_huge decides: "1e400" fails as number out of range, while "1e-400" and "-1e-400"
    // become 0.0 and -0.0.
    const std::string_view tok = s_.substr(start, pos_ - start);
    double f = 0.0;
    auto res = std::from_chars(tok.data(), tok.data() + tok.size(), f);
    if (res.ec == std::errc::result_out_of_range) {
      if (token_is_huge(tok)) return error(Syntax::kNumberOutOfRange);
      f = tok[0] == '-' ? -0.0 : 0.0;
    }
    n.kind = Number::kFloat;
    n.f = f;
    return true;
  }

  // Needs at least one digit after the optional sign: "1e" at the end is EOF while parsing a
  // value, "1e+x" is an invalid number.
  bool parse_exponent(std::size_t start, Number& n) {
    eat();  // e or E
    const int sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    const int c = next();
    if (c < 0) return error(Syntax::kEofValue);
    if (!is_digit(c)) return error(Syntax::kInvalidNumber);
    while (is_digit(peek_or_null())) eat();
    return finish_float(start, n);
  }

  // At least one digit must follow the point: "1." at the end is an EOF, "1.x" an invalid number
  // at the x.
  bool parse_decimal(std::size_t start, Number& n) {
    eat();  // '.'
    bool digits = false;
    while (is_digit(peek_or_null())) {
      eat();
      digits = true;
    }
    if (!digits) return peek_error(peek() >= 0 ? Syntax::kInvalidNumber : Syntax::kEofValue);
    const int c = peek_or_null();
    if (c == 'e' || c == 'E') return parse_exponent(start, n);
    return finish_float(start, n);
  }

  // `start` includes the '-' that the caller read, so a float conversion sees the sign. A leading
  // zero may not be followed by a digit, so "01" fails.
  bool parse_integer(bool positive, Number& n) {
    const std::size_t start = positive ? pos_ : pos_ - 1;
    const int first = next();
    if (first < 0) return error(Syntax::kEofValue);
    std::uint64_t sig = 0;
    if (first == '0') {
      if (is_digit(peek_or_null())) return peek_error(Syntax::kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      sig = static_cast<std::uint64_t>(first - '0');
      for (;;) {
        const int c = peek_or_null();
        if (!is_digit(c)) break;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying that sig × 10 + digit stays within u64: 18446744073709551615
        // fits, while ...616 overflows at its last digit, as 1844674407370955161 exceeds (2^64 − 1
        // − 6) / 10 = 1844674407370955160.
        if (sig > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          // Too long for an integer: it goes on as a float.
          while (is_digit(peek_or_null())) eat();
          const int after = peek_or_null();
          if (after == '.') return parse_decimal(start, n);
          if (after == 'e' || after == 'E') return parse_exponent(start, n);
          return finish_float(start, n);
        }
        eat();
        sig = sig * 10 + digit;
      }
    } else {
      return error(Syntax::kInvalidNumber);
    }
    const int c = peek_or_null();
    if (c == '.') return parse_decimal(start, n);
    if (c == 'e' || c == 'E') return parse_exponent(start, n);
    if (positive) {
      n.kind = Number::kUnsigned;
      n.u = sig;
    } else if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      n.kind = Number::kSigned;
      n.i = -static_cast<std::int64_t>(sig - 1) - 1;
    } else {
      // "-0" and integers below i64's range are floats.
      n.kind = Number::kFloat;
      n.f = -static_cast<double>(sig);
    }
    return true;
  }

  // Needs a digit after the optional sign; without one the error is invalid number, also at the
  // end of the text.
  bool ignore_exponent() {
    eat();
    const int sign = peek_or_null();
    if (sign == '+' || sign == '-') eat();
    const int c = peek_or_null();
    if (c != 0) eat();
    if (!is_digit(c)) return error(Syntax::kInvalidNumber);
    while (is_digit(peek_or_null())) eat();
    return true;
  }

  // Checks the number grammar as parse_integer does but converts nothing, so an ignored number of
  // any size is accepted. A leading '-' has already been eaten by the caller.
  bool ignore_integer() {
    const int first = peek_or_null();
    if (first != 0) eat();
    if (first == '0') {
      if (is_digit(peek_or_null())) return peek_error(Syntax::kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek_or_null())) eat();
    } else {
      return error(Syntax::kInvalidNumber);
    }
    int c = peek_or_null();
    if (c == '.') {
      eat();
      bool digits = false;
      while (is_digit(peek_or_null())) {
        eat();
        digits = true;
      }
      if (!digits) return peek_error(Syntax::kInvalidNumber);
      c = peek_or_null();
    }
    if (c == 'e' || c == 'E') return ignore_exponent();
    return true;
  }

  // Skips one value of any shape; nesting is kept on the heap, so depth is no concern.
  bool ignore_value() {
    // `frames` is a stack of the openers outside the container being walked, innermost last;
    // `enclosing` is the container whose element was just read. Each pass reads one value; after
    // it the loop below looks for a comma or closers, popping `frames` as containers end, and
    // inside an object the next key and colon are read before the next value. For [[1],2], the
    // inner '[' pushes the outer one, its ']' pops it, and the comma then leads to 2.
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
          if (!ignore_integer()) return false;
          break;
        case '"':
          eat();
          if (!ignore_str()) return false;
          break;
        case '[':
        case '{':
          // Opening a container saves the one it sits in.
          if (enclosing) frames += *enclosing;
          enclosing.reset();
          eat();
          frame = static_cast<char>(c);
          break;
        default:
          if (is_digit(c)) {
            if (!ignore_integer()) return false;
            break;
          }
          return peek_error(Syntax::kExpectedSomeValue);
      }
      bool accept_comma;
      char open;
      // A new container takes no comma before its first element; after an element only a comma or
      // a closer may follow.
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
        return true;
      }
      for (;;) {
        c = skip_ws();
        if (c == ',' && accept_comma) {
          eat();
          break;
        }
        // A closer ends its container, which is in turn an element of the one around it, so
        // closing goes on while `frames` has entries.
        if ((c == ']' && open == '[') || (c == '}' && open == '{')) {
          eat();
          if (frames.empty()) return true;
          open = frames.back();
          frames.pop_back();
          accept_comma = true;
          continue;
        }
        // Right after an opener, any other byte begins the first element.
        if (c >= 0) {
          if (accept_comma) {
            return peek_error(open == '[' ? Syntax::kExpectedListCommaOrEnd
                                          : Syntax::kExpectedObjectCommaOrEnd);
          }
          break;
        }
        return peek_error(open == '[' ? Syntax::kEofList : Syntax::kEofObject);
      }
      if (open == '{') {
        c = skip_ws();
        if (c != '"') return peek_error(c >= 0 ? Syntax::kKeyMustBeAString : Syntax::kEofObject);
        eat();
        if (!ignore_str()) return false;
        c = skip_ws();
        if (c != ':') return peek_error(c >= 0 ? Syntax::kExpectedColon : Syntax::kEofObject);
        eat();
      }
      // The next pass reads an element of `open`.
      enclosing = open;
    }
  }

  // The value met where `expected` was wanted, read through so the message can name it.
  bool peek_invalid_type(const std::string& expected) {
    // Scalars are parsed to their end so the message can quote them, e.g. "invalid type: string
    // \"x\", expected u64"; a malformed scalar gives its syntax error instead. A '[' or '{' is
    // named without being read. The message is placed at the last byte read.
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
        const bool positive = peek() != '-';
        if (!positive) eat();
        Number n;
        if (!parse_integer(positive, n)) return false;
        unexpected = unexpected_number(n);
        break;
      }
      case '"': {
        eat();
        std::string s;
        if (!parse_str(s)) return false;
        unexpected = "string " + quoted_for_message(s);
        break;
      }
      case '[': unexpected = "sequence"; break;
      case '{': unexpected = "map"; break;
      default: return peek_error(Syntax::kExpectedSomeValue);
    }
    data_error(invalid_type(unexpected, expected));
    return fix_position();
  }

  // --- field values

  bool read_string(std::string& out) {
    const int c = skip_ws();
    if (c < 0) return peek_error(Syntax::kEofValue);
    // Anything but a string goes through peek_invalid_type so the message names it.
    if (c != '"') return peek_invalid_type(kExpectString);
    eat();
    return parse_str(out);
  }

  bool read_opt_string(std::optional<std::string>& out) {
    // Only null or a string is accepted; an 'n' followed by anything but "ull" fails in
    // parse_ident.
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
      // The value is stored before the keyword is checked; a failed check fails the whole read.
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

  // Takes any JSON number; the field's own reader decides whether its kind fits, and `expected`
  // names the type only when no number is there at all.
  bool read_number(const char* expected, Number& n) {
    const int c = skip_ws();
    if (c < 0) return peek_error(Syntax::kEofValue);
    if (c == '-') {
      eat();
      return parse_integer(false, n);
    }
    if (is_digit(c)) return parse_integer(true, n);
    return peek_invalid_type(expected);
  }

  bool read_u64(std::uint64_t& out) {
    Number n;
    if (!read_number(kExpectU64, n)) return false;
    // A conversion failure is a data error, placed at the number's last digit.
    if (auto problem = number_as_u64(n, out)) {
      data_error(std::move(*problem));
      return fix_position();
    }
    return true;
  }

  bool read_f64(double& out) {
    Number n;
    if (!read_number(kExpectF64, n)) return false;
    // Integers are accepted here: 3 reads as 3.0.
    out = number_as_f64(n);
    return true;
  }

  template <typename R>
  bool read_field(const Field<R>& field, R& out) {
    // Chooses the reader by the member's type at compile time; the last branch is the double
    // member, the only alternative left.
    return std::visit(
        [&](auto member) -> bool {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, typename Field<R>::Nested>) {
            return member(*this, out);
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

  template <typename R>
  bool visit_map(const RecordShape<R>& shape, R& out) {
    // `seen` has one bit per table field, so a shape can have at most 32 fields; the largest here
    // has 14. Unknown keys have their value skipped and are not checked for repeats.
    std::uint32_t seen = 0;
    bool first = true;
    std::string key;
    std::size_t next_field = 0;
    for (;;) {
      int c = skip_ws();
      if (c == '}') break;
      if (c == ',' && !first) {
        eat();
        c = skip_ws();
      } else if (c >= 0) {
        if (!first) return peek_error(Syntax::kExpectedObjectCommaOrEnd);
        first = false;
      } else {
        return peek_error(Syntax::kEofObject);
      }
      if (c == '"') {
        eat();
        if (!parse_str(key)) return false;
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
        if (!parse_colon() || !ignore_value()) return false;
        continue;
      }
      // The next guess follows the field just found, whether the guess or the search found it.
      next_field = static_cast<std::size_t>(index) + 1;
      const std::uint32_t bit = std::uint32_t{1} << index;
      const Field<R>& field = shape.fields[static_cast<std::size_t>(index)];
      // A repeated key is refused even when its first value was null.
      if (seen & bit) return data_error(std::string("duplicate field `") + field.name + "`");
      seen |= bit;
      if (!parse_colon() || !read_field(field, out)) return false;
    }
    // Required fields are checked in table order once '}' is reached, so the first absent one is
    // named: {"fileId":"a"} as a PreviewItem gives "missing field `oldPath`". An optional string
    // left out keeps whatever `out` already held.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      const Field<R>& field = shape.fields[i];
      if (field.required() && !(seen & (std::uint32_t{1} << i))) {
        return data_error(std::string("missing field `") + field.name + "`");
      }
    }
    return true;
  }

  template <typename R>
  bool visit_seq(const RecordShape<R>& shape, R& out) {
    bool first = true;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      int c = skip_ws();
      if (c == ']') return data_error(invalid_length(i, struct_elements_expected(shape.name, shape.fields.size())));
      if (c == ',' && !first) {
        eat();
        c = skip_ws();
      } else if (c >= 0) {
        if (!first) return peek_error(Syntax::kExpectedListCommaOrEnd);
        first = false;
      } else {
        return peek_error(Syntax::kEofList);
      }
      if (c == ']') return peek_error(Syntax::kTrailingComma);
      if (c < 0) return peek_error(Syntax::kEofValue);
      if (!read_field(shape.fields[i], out)) return false;
    }
    return true;
  }

  // A view only: the text must outlive the Reader.
  std::string_view s_;
  std::size_t pos_ = 0;
  // fail_index_ is one past the offending byte, as message() expects; positioned_ tells whether it
  // has been set for the current failure.
  std::string failure_;
  std::size_t fail_index_ = 0;
  bool positioned_ = false;
};

// --- the records' fields, in declaration order

const std::array<Field<FileAnalysis>, 14> kFileAnalysisFields = {{
    {"fileId", &FileAnalysis::fileId},
    {"originalName", &FileAnalysis::originalName},
    {"extension", &FileAnalysis::extension},
    {"detectedProject", &FileAnalysis::detectedProject},
    {"documentType", &FileAnalysis::documentType},
    {"title", &FileAnalysis::title},
    {"version", &FileAnalysis::version},
    {"authorOrOwner", &FileAnalysis::authorOrOwner},
    {"detectedDate", &FileAnalysis::detectedDate},
    {"suggestedName", &FileAnalysis::suggestedName},
    {"suggestedFolder", &FileAnalysis::suggestedFolder},
    {"confidence", &FileAnalysis::confidence},
    {"reasoningSummary", &FileAnalysis::reasoningSummary},
    {"provider", &FileAnalysis::provider},
}};
// The same shape serves the object form, by key, and the array form, by this order.
const RecordShape<FileAnalysis> kFileAnalysis{"FileAnalysis", kFileAnalysisFields};

// This order is also the element order of a positional Settings array, so reordering changes which
// element goes where.
const std::array<Field<Settings>, 9> kSettingsFields = {{
    {"aiProvider", &Settings::aiProvider},
    {"apiEndpoint", &Settings::apiEndpoint},
    {"apiKey", &Settings::apiKey},
    {"model", &Settings::model},
    {"defaultNamingTemplate", &Settings::defaultNamingTemplate},
    {"suggestMoveFiles", &Settings::suggestMoveFiles},
    {"scanSubdirectories", &Settings::scanSubdirectories},
    {"maxAiTextLength", &Settings::maxAiTextLength},
    {"theme", &Settings::theme},
}};
const RecordShape<Settings> kSettings{"Settings", kSettingsFields};

// AnalysisPatch is read here only from command arguments, through decode_value.
const std::array<Field<AnalysisPatch>, 8> kAnalysisPatchFields = {{
    {"detectedProject", &AnalysisPatch::detectedProject},
    {"documentType", &AnalysisPatch::documentType},
    {"title", &AnalysisPatch::title},
    {"version", &AnalysisPatch::version},
    {"authorOrOwner", &AnalysisPatch::authorOrOwner},
    {"detectedDate", &AnalysisPatch::detectedDate},
    {"suggestedName", &AnalysisPatch::suggestedName},
    {"suggestedFolder", &AnalysisPatch::suggestedFolder},
}};
const RecordShape<AnalysisPatch> kAnalysisPatch{"AnalysisPatch", kAnalysisPatchFields};

const std::array<Field<PreviewItem>, 5> kPreviewItemFields = {{
    {"fileId", &PreviewItem::fileId},
    {"oldPath", &PreviewItem::oldPath},
    {"newPath", &PreviewItem::newPath},
    {"kind", &PreviewItem::kind},
    {"message", &PreviewItem::message},
}};
const RecordShape<PreviewItem> kPreviewItem{"PreviewItem", kPreviewItemFields};

// A nested reader, so a Preview field can hold a whole array of records.
bool read_preview_items(Reader& r, Preview& p) { return r.read_list(kPreviewItem, p.items); }

const std::array<Field<Preview>, 8> kPreviewFields = {{
    {"previewId", &Preview::previewId},
    {"workspaceId", &Preview::workspaceId},
    {"items", &read_preview_items},
    {"renameCount", &Preview::renameCount},
    {"moveCount", &Preview::moveCount},
    {"skipCount", &Preview::skipCount},
    {"conflictCount", &Preview::conflictCount},
    {"expiresAt", &Preview::expiresAt},
}};
const RecordShape<Preview> kPreview{"Preview", kPreviewFields};

const std::array<Field<SourceSnapshot>, 6> kSourceSnapshotFields = {{
    {"fileId", &SourceSnapshot::fileId},
    {"path", &SourceSnapshot::path},
    {"sha256", &SourceSnapshot::sha256},
    {"size", &SourceSnapshot::size},
    {"suggestedName", &SourceSnapshot::suggestedName},
    {"suggestedFolder", &SourceSnapshot::suggestedFolder},
}};
const RecordShape<SourceSnapshot> kSourceSnapshot{"SourceSnapshot", kSourceSnapshotFields};

bool read_public(Reader& r, StoredPreview& p) { return r.read_struct(kPreview, p.publicPreview); }
bool read_snapshots(Reader& r, StoredPreview& p) { return r.read_list(kSourceSnapshot, p.snapshots); }

const std::array<Field<StoredPreview>, 2> kStoredPreviewFields = {{
    {"public", &read_public},
    {"snapshots", &read_snapshots},
}};
const RecordShape<StoredPreview> kStoredPreview{"StoredPreview", kStoredPreviewFields};

template <typename T, typename F>
Result<T> read_whole_text(std::string_view text, F read) {
  Reader reader(text);
  T out{};
  // Reads one value with `read`, then demands that only white space remains; either failure
  // becomes the reader's positioned message.
  if (!read(reader, out) || !reader.end()) return error(reader.message());
  return out;
}

template <typename R>
Result<R> read_record_text(std::string_view text, const RecordShape<R>& shape) {
  return read_whole_text<R>(text, [&](Reader& r, R& out) { return r.read_struct(shape, out); });
}

// --- command arguments, already parsed into a value

std::string unexpected_value(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  // Names a parsed argument in the same words the text reader uses; null and a discarded value
  // both give "null".
  switch (v.type()) {
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: {
      Number n;
      // `kind` keeps its default, kUnsigned.
      n.u = v.get<std::uint64_t>();
      return unexpected_number(n);
    }
    case T::number_integer: {
      Number n;
      n.kind = Number::kSigned;
      n.i = v.get<std::int64_t>();
      return unexpected_number(n);
    }
    case T::number_float: {
      Number n;
      n.kind = Number::kFloat;
      n.f = v.get<double>();
      return unexpected_number(n);
    }
    case T::string: return "string " + quoted_for_message(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::null:
    case T::discarded: break;
  }
  return "null";
}

std::optional<std::string> decode_string(const nlohmann::ordered_json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(unexpected_value(v), kExpectString);
  out = v.get_ref<const std::string&>();
  return std::nullopt;
}

template <typename R>
std::optional<std::string> decode_field(const Field<R>& field, const nlohmann::ordered_json& v, R& out) {
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using M = decltype(member);
        if constexpr (std::is_same_v<M, std::string R::*>) {
          return decode_string(v, out.*member);
        } else if constexpr (std::is_same_v<M, std::optional<std::string> R::*>) {
          // null clears an optional string; any other non-string is refused.
          if (v.is_null()) {
            (out.*member).reset();
            return std::nullopt;
          }
          std::string s;
          if (auto problem = decode_string(v, s)) return problem;
          out.*member = std::move(s);
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, bool R::*>) {
          if (!v.is_boolean()) return invalid_type(unexpected_value(v), kExpectBool);
          out.*member = v.get<bool>();
          return std::nullopt;
        } else if constexpr (std::is_same_v<M, std::uint64_t R::*>) {
          // Sorted into a Number so number_as_u64 words its refusals as for stored text: 5.0 is
          // refused as a float, -5 as an invalid value.
          Number n;
          if (v.is_number_unsigned()) {
            n.u = v.get<std::uint64_t>();
          } else if (v.is_number_integer()) {
            n.kind = Number::kSigned;
            n.i = v.get<std::int64_t>();
          } else if (v.is_number_float()) {
            n.kind = Number::kFloat;
            n.f = v.get<double>();
          } else {
            return invalid_type(unexpected_value(v), kExpectU64);
          }
          return number_as_u64(n, out.*member);
        } else {
          // Arguments hold no floats or nested records.
          return std::string("unsupported field `") + field.name + "`";
        }
      },
      field.member);
}

template <typename R>
Result<R> decode_value(const nlohmann::ordered_json& v, const RecordShape<R>& shape) {
  R out{};
  // Errors carry no position here. In the object form unknown keys are ignored and the first
  // failing field, in the object's own key order, ends the decode.
  const std::size_t n = shape.fields.size();
  if (v.is_object()) {
    std::uint32_t seen = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const int index = find_field(shape, it.key());
      if (index < 0) continue;
      seen |= std::uint32_t{1} << index;
      if (auto problem = decode_field(shape.fields[static_cast<std::size_t>(index)], it.value(), out)) {
        return error(std::move(*problem));
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (shape.fields[i].required() && !(seen & (std::uint32_t{1} << i))) {
        return error(std::string("missing field `") + shape.fields[i].name + "`");
      }
    }
    return out;
  }
  // One element per field in table order; a short array names its length, and a long one is
  // refused after every field has been read: 10 elements for an 8-field AnalysisPatch give
  // "invalid length 10, expected fewer elements in array".
  if (v.is_array()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= v.size()) return error(invalid_length(i, struct_elements_expected(shape.name, n)));
      if (auto problem = decode_field(shape.fields[i], v[i], out)) return error(std::move(*problem));
    }
    if (v.size() > n) return error(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return error(invalid_type(unexpected_value(v), struct_expected(shape.name)));
}

}  // namespace

Result<FileAnalysis> visit_file_analysis_json_map(std::string_view text) {
  return read_record_text(text, kFileAnalysis);
}

Status visit_file_analysis_json_into(std::string_view text, FileAnalysis& out) {
  // Every field of the record is required, so a successful read sets them all.
  Reader reader(text);
  // Fields read before a failure have already been written into `out`.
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

// The text is a top-level array of snapshots, not a record.
Result<std::vector<SourceSnapshot>> visit_source_snapshot_json_map(std::string_view text) {
  return read_whole_text<std::vector<SourceSnapshot>>(
      text, [](Reader& r, std::vector<SourceSnapshot>& out) { return r.read_list(kSourceSnapshot, out); });
}

Result<std::string> decode_string_arg(const nlohmann::ordered_json& value) {
  std::string out;
  if (auto problem = decode_string(value, out)) return error(std::move(*problem));
  return out;
}

Result<bool> decode_bool_arg(const nlohmann::ordered_json& value) {
  if (!value.is_boolean()) return error(invalid_type(unexpected_value(value), kExpectBool));
  return value.get<bool>();
}

Result<std::vector<std::string>> decode_string_list_arg(const nlohmann::ordered_json& value) {
  if (!value.is_array()) return error(invalid_type(unexpected_value(value), kExpectSeq));
  std::vector<std::string> out;
  out.reserve(value.size());
  // Stops at the first element that is not a string.
  for (const auto& element : value) {
    std::string s;
    if (auto problem = decode_string(element, s)) return error(std::move(*problem));
    out.push_back(std::move(s));
  }
  return out;
}

Result<AnalysisPatch> decode_analysis_patch_arg(const nlohmann::ordered_json& value) {
  return decode_value(value, kAnalysisPatch);
}

Result<Settings> decode_settings_arg(const nlohmann::ordered_json& value) {
  return decode_value(value, kSettings);
}

}  // namespace quorvane
