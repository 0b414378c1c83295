/*
 * Decodes command arguments from a value already parsed into ordered JSON, yielding a string, a
 * boolean, a list of strings or a whole record, and returning a bare reason message at the first
 * mismatch. Records are decoded through a RecordShape field table. An object is matched by key
 * through find_field, skipping unknown keys and checking required fields afterwards. An array is
 * matched by position. Each field is handled according to the type of its member pointer.
 */
#include "records/json_args.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "records/json_messages.h"
#include "records/json_shapes.h"

namespace quorvane {
namespace json_detail {
namespace {

// Describes the received value for a type-mismatch message. Numbers go through unexpected_number
// with their kind, so -3 is reported as signed and 2.5 as a float. The unsigned case leaves kind
// at its default, and null and discarded both end as "null".
std::string unexpected_value(const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: {
      Number n;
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

// Returns nullopt on success and the message on failure, leaving `out` unchanged in that case.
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
          // A JSON null clears the optional member, while any other value must be a string.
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
          // Any JSON number is accepted here; conversion and range checks for the unsigned field
          // are left to number_as_u64.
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
  // Value-initialised, so optional fields absent from the input keep their defaults.
  R out{};
  const std::size_t n = shape.fields.size();
  if (v.is_object()) {
    // Bit i marks field i as present, which limits a shape to at most 32 fields.
    std::uint32_t seen = 0;
    // Ordered JSON walks members in the order they were sent, so the first bad member in that
    // order is the one reported.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const int index = find_field(shape, it.key());
      if (index < 0) continue;
      seen |= std::uint32_t{1} << index;
      if (auto problem = decode_field(shape.fields[static_cast<std::size_t>(index)], it.value(), out)) {
        return error(std::move(*problem));
      }
    }
    // Only required fields are checked. For example, a missing second required field fails with
    // its name even if later fields were decoded.
    for (std::size_t i = 0; i < n; ++i) {
      if (shape.fields[i].required() && !(seen & (std::uint32_t{1} << i))) {
        return error(missing_field(shape.fields[i].name));
      }
    }
    return out;
  }
  if (v.is_array()) {
    // Element i fills field i. A two-element array for a three-field shape fails at i = 2,
    // reporting length 2.
    for (std::size_t i = 0; i < n; ++i) {
      if (i >= v.size()) return error(invalid_length(i, struct_elements_expected(shape.name, n)));
      if (auto problem = decode_field(shape.fields[i], v[i], out)) return error(std::move(*problem));
    }
    // Extra elements are reported only after every field has decoded, with the array's full
    // length.
    if (v.size() > n) return error(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return error(invalid_type(unexpected_value(v), struct_expected(shape.name)));
}

}  // namespace
}  // namespace json_detail

using namespace json_detail;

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
  // Every element must be a string, and the first one that is not stops decoding with its message.
  out.reserve(value.size());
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
