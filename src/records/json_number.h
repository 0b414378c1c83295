// Numbers in JSON text: integers, the shortest form of a float, and the range of a number token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

// Appends `n` as plain decimal digits.
void append_json_u64(std::string& out, std::uint64_t n);
void append_json_i64(std::string& out, std::int64_t n);

// Appends a float as the shortest text that reads back the same, always with a fraction or an
// exponent (1 -> 1.0, 1e-7 -> 1e-7); the exponent form only outside 1e-5 .. 1e16; a non-finite
// value as null.
void append_json_f64(std::string& out, double v);

// A float as a reader's message shows it: the written form above, or NaN, inf, -inf.
std::string json_f64_for_message(double v);

// True when `token`, a well-formed JSON number, is too large in magnitude for a double. A token
// too small for one is not: it reads as zero.
bool json_number_overflows(std::string_view token);

}  // namespace quorvane
