// The analysis of one document into its naming suggestion: keyword table, title line, version,
// and, when the settings choose it, the remote answer merged over the local values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "records/records.h"
#include "records/result.h"

namespace quorvane {

// The remote analysis of one document: the settings, the file's name and the excerpt of its text
// in; the remote answer or the client's message out.
using RemoteAnalysis =
    std::function<Result<AiAnalysis>(const Settings& settings, std::string_view file_name, std::string_view excerpt)>;

// The FileAnalysis of `file` from its extracted `text` (empty when extraction failed) and its
// number within its group of versions; `remote` is called once when the settings choose the
// remote analysis, never otherwise. Never fails: a failed remote call or an unrenderable
// template is absorbed (a note in the reasoning, or the current name as the suggestion).
FileAnalysis analyze_document(const FileRecord& file, const Workspace& workspace, std::string_view text,
                              std::optional<std::uint64_t> group_version, const Settings& settings,
                              const RemoteAnalysis& remote);

// The usual form: the remote analysis is `ai_analyze`.
FileAnalysis analyze_document(const FileRecord& file, const Workspace& workspace, std::string_view text,
                              std::optional<std::uint64_t> group_version, const Settings& settings);

}  // namespace quorvane
