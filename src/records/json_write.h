// Writers of the records' JSON: compact, keys in declaration order, every optional written (null
// when absent). Each appends one record's object to `out` and cannot fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_number.h"
#include "records/records.h"

namespace quorvane {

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
// The `items` of a TransactionResult: an array written with serialize_preview_item.
void serialize_result_items_field(std::string& out, const TransactionResult& v);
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

}  // namespace quorvane
