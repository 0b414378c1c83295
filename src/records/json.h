// JSON forms of the records: compact writers with keys in declaration order, strict readers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/records.h"
#include "records/result.h"

namespace quorvane {

// Writers: each appends one record's compact JSON object to `out`.
void serialize_workspace(std::string& out, const Workspace& v);
void serialize_file_record(std::string& out, const FileRecord& v);
void serialize_file_analysis(std::string& out, const FileAnalysis& v);
void serialize_settings(std::string& out, const Settings& v);
void serialize_activity_entry(std::string& out, const ActivityEntry& v);
void serialize_preview(std::string& out, const Preview& v);
void serialize_preview_item(std::string& out, const PreviewItem& v);
void serialize_source_snapshot(std::string& out, const SourceSnapshot& v);
void serialize_scan_result(std::string& out, const ScanResult& v);
void serialize_analyze_result(std::string& out, const AnalyzeResult& v);
void serialize_transaction_result(std::string& out, const TransactionResult& v);
void serialize_progress_payload(std::string& out, const ProgressPayload& v);
// Writes a stored preview: {"public":…,"snapshots":[…]}.
void serialize_stored_preview(std::string& out, const StoredPreview& v);

// Convenience: the record's JSON as a new string.
template <typename T, typename F>
std::string to_json(F writer, const T& v) {
  std::string out;
  writer(out, v);
  return out;
}

// Appends `items` as a JSON array, each element written by `writer`.
template <typename T, typename F>
void serialize_array(std::string& out, const std::vector<T>& items, F writer) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    writer(out, items[i]);
  }
  out += ']';
}

// Appends `text` as a JSON string, escaping only '"', '\\' and U+0000–U+001F.
void append_json_string(std::string& out, std::string_view text);

// Appends a float as the shortest text that reads back the same, always with a fraction or an
// exponent (1 -> 1.0, 1e-7 -> 1e-7); a non-finite value as null.
void append_json_f64(std::string& out, double v);

// Readers of stored texts: object or array form, a repeated key refused, unknown keys skipped,
// only white space after the value. Messages end in " at line L column C".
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

// Decoders of command arguments, given the value already parsed from the call, its members in the
// order they were sent (the first wrong member met is the one reported). The message is the bare
// reason (no line or column); the caller frames it.
Result<std::string> decode_string_arg(const nlohmann::ordered_json& value);
Result<bool> decode_bool_arg(const nlohmann::ordered_json& value);
// An array whose elements are all strings, kept in their order.
Result<std::vector<std::string>> decode_string_list_arg(const nlohmann::ordered_json& value);
Result<AnalysisPatch> decode_analysis_patch_arg(const nlohmann::ordered_json& value);
Result<Settings> decode_settings_arg(const nlohmann::ordered_json& value);

}  // namespace quorvane
