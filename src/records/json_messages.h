// The reader's and the decoders' own messages ("invalid type: …, expected …") and the number
// kinds they name. Used inside the records' JSON code; the command workers quote a fault's text
// with quoted_for_message too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::json_detail {

inline constexpr const char* kExpectString = "a string";
inline constexpr const char* kExpectBool = "a boolean";
inline constexpr const char* kExpectU64 = "u64";
inline constexpr const char* kExpectF64 = "f64";
inline constexpr const char* kExpectSeq = "a sequence";

// A number as the reader met it: a non-negative integer, a negative one, or anything else.
struct Number {
  enum Kind { kUnsigned, kSigned, kFloat } kind = kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

std::string invalid_type(std::string_view unexpected, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
// "struct NAME" and "struct NAME with N elements".
std::string struct_expected(std::string_view name);
std::string struct_elements_expected(std::string_view name, std::size_t n);
// "missing field `NAME`" and "duplicate field `NAME`".
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// A number as a message names it: integer `5`, floating point `2400.0`.
std::string unexpected_number(const Number& n);
// A string value as a message quotes it, with its control and invisible characters escaped.
std::string quoted_for_message(std::string_view s);

// A u64 field takes an integer from 0 to 2^64 − 1 and nothing else: the value, or why not.
std::optional<std::string> number_as_u64(const Number& n, std::uint64_t& out);
// A float field takes any number.
double number_as_f64(const Number& n);

}  // namespace quorvane::json_detail
