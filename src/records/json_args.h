// Decoders of command arguments, given the value already parsed from the call with its members in
// the order they were sent (so the first wrong member met is the one reported, and a repeated key
// has kept its last occurrence). Records take object or array form; the message is the bare
// reason, without line or column; the caller frames it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.h"
#include "records/result.h"

namespace quorvane {

Result<std::string> decode_string_arg(const nlohmann::ordered_json& value);
Result<bool> decode_bool_arg(const nlohmann::ordered_json& value);
// An array whose elements are all strings, kept in their order.
Result<std::vector<std::string>> decode_string_list_arg(const nlohmann::ordered_json& value);
Result<AnalysisPatch> decode_analysis_patch_arg(const nlohmann::ordered_json& value);
Result<Settings> decode_settings_arg(const nlohmann::ordered_json& value);

}  // namespace quorvane
