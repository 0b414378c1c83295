// Decoders of the two records that arrive as command arguments, given the value already parsed
// from the call (so a repeated key has kept its last occurrence). Object or array form; the
// message is the bare reason, without line or column; the caller frames it.
#pragma once

#include <nlohmann/json.hpp>

#include "records/records.h"
#include "records/result.h"

namespace quorvane {

Result<AnalysisPatch> decode_analysis_patch_arg(const nlohmann::json& value);
Result<Settings> decode_settings_arg(const nlohmann::json& value);

}  // namespace quorvane
