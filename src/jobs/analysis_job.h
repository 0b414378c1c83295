// The analysis: selected files checked against the index, read, analysed and stored.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/progress.h"
#include "records/records.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

inline constexpr std::size_t kMaxRemoteAnalysisFiles = 100;

// Analyses the requested files (all listed files when `file_ids` is absent) and answers the
// workspace's file list. Holds the job lock throughout, the store lock only for short sections.
Result<AnalyzeResult> run_analysis_job(const SharedAppState& state, const AppHandle& app,
                                       std::string_view workspace_id,
                                       const std::optional<std::vector<std::string>>& file_ids);

// True when some requested id is the id of no listed file.
bool has_unknown_file_id(const std::set<std::string>& requested, const std::vector<FileRecord>& files);

// Copies of the listed files whose id was requested, in the list's order.
std::vector<FileRecord> select_requested_files(const std::vector<FileRecord>& files,
                                               const std::set<std::string>& requested);

// The step of `select_requested_files`: a copy of the first file at or after `position` whose id
// was requested, with `position` moved past it; nothing when no such file is left.
std::optional<FileRecord> next_requested_file(const std::vector<FileRecord>& files,
                                              const std::set<std::string>& requested, std::size_t& position);

}  // namespace quorvane
