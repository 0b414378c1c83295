// Strict readers of the stored JSON texts: object or array form, a repeated key refused, unknown
// keys skipped (their values must still be valid JSON), only white space after the value.
// Messages end in " at line L column C" (1-based line; the column counts the bytes of the line up
// to the offending one).
#pragma once

#include <string_view>
#include <vector>

#include "records/records.h"
#include "records/result.h"

namespace quorvane {

Result<FileAnalysis> visit_file_analysis_json_map(std::string_view text);
// The same read into `out`, reusing its buffers; `out` holds no meaningful value after a failure.
Status visit_file_analysis_json_into(std::string_view text, FileAnalysis& out);
Result<Settings> visit_settings_json_map(std::string_view text);
Result<StoredPreview> visit_stored_preview_json(std::string_view text);
// The parts of a stored preview, each as a whole text of its own.
Result<Preview> visit_preview_json_map(std::string_view text);
Result<PreviewItem> visit_preview_item_json_map(std::string_view text);
// `text` must be an array; each element a SourceSnapshot in object or array form.
Result<std::vector<SourceSnapshot>> visit_source_snapshot_json_map(std::string_view text);

}  // namespace quorvane
