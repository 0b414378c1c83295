// A hand correction of one file's analysis.
#pragma once

#include <string_view>

#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

// Applies the trimmed patch, takes the typed name or renders one, checks name and folder, stores
// the analysis as "manual" with a recomputed status and drops the workspace's previews. Answers
// the file as the store holds it afterwards.
Result<FileRecord> update_analysis(AppState& state, std::string_view file_id, const AnalysisPatch& patch);

}  // namespace quorvane
