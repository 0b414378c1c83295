// The analysis of one document into its naming suggestion: keyword table, title line, version,
// and, when the settings choose it, the remote answer merged over the local values.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "records/records.h"

namespace quorvane {

// The FileAnalysis of `file` from its extracted `text` (empty when extraction failed) and its
// number within its group of versions. Never fails: a failed remote call or an unrenderable
// template is absorbed (a note in the reasoning, or the current name as the suggestion).
FileAnalysis analyze_document(const FileRecord& file, const Workspace& workspace, std::string_view text,
                              std::optional<std::uint64_t> group_version, const Settings& settings);

}  // namespace quorvane
