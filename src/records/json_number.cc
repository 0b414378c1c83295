/*
 * Writes integers and floats as JSON text, and classifies number tokens that a double cannot hold.
 * Float output starts from the shortest round-trip digits that std::to_chars gives in scientific
 * form, then lays them out as plain decimal or as an exponent form. The overflow test pairs
 * std::from_chars with a scan of the token's leading digit and exponent, because from_chars'
 * out-of-range code does not say which way the value fell.
 */
#include "records/json_number.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "records/bytes.h"

namespace quorvane {
namespace {

// The shortest digits that read back as `v`: value = 0.DIGITS × 10^point.
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

ShortestDigits shortest_digits(double v) {
  char buf[64];
  // Scientific form without a precision gives the shortest digits that round-trip: 2400.0 becomes
  // "2.4e+03", so digits "24" and point 4, since 0.24 × 10^4 = 2400.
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
  if (i < t.size() && t[i] == '+') ++i;
  int exp = 0;
  std::from_chars(t.data() + i, t.data() + t.size(), exp);
  // The exponent counts from after the first digit, while point counts from before it, hence the
  // +1; zero gives digits "0" and point 1.
  d.point = exp + 1;
  return d;
}

// True when a well-formed number token whose float is out of range is too large (rather than
// too small) for a double.
bool token_is_huge(std::string_view tok) {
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
      // Exponent digits stop accumulating near 10^8, so a long exponent cannot overflow `exp`.
      if (exp < 100000000) exp = exp * 10 + (tok[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // The magnitude is at least 10^(lead+exp), so when that is at least 1 an out-of-range read must
  // be an overflow. For 1e400, lead is 0 and exp is 400, so it is huge; for 0.001e-400, lead is -3
  // and exp is -400, so it is tiny.
  return found && lead + exp >= 0;
}

}  // namespace

void append_json_u64(std::string& out, std::uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void append_json_i64(std::string& out, std::int64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, res.ptr);
}

void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  ShortestDigits d = shortest_digits(v);
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  // n is the digit count, kk is where the decimal point falls counted from the first digit, and k
  // is how many zeros must follow the digits.
  const int k = kk - n;
  if (d.negative) out += '-';
  // Whole numbers below 10^16: 2400 has digits 24 and kk 4, so it gets two zeros and ".0", giving
  // 2400.0.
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
    append_json_i64(out, kk - 1);
  }
}

std::string json_f64_for_message(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  append_json_f64(out, v);
  return out;
}

bool json_number_overflows(std::string_view token) {
  double f = 0.0;
  const auto res = std::from_chars(token.data(), token.data() + token.size(), f);
  // A token too small for a double also sets result_out_of_range, so the digit scan decides the
  // direction.
  return res.ec == std::errc::result_out_of_range && token_is_huge(token);
}

}  // namespace quorvane
