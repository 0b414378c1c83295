/*
 * Writes records as compact JSON by walking each record's field table. Every serialize_* entry
 * point passes its shape to write_record, which emits the keys in table order and writes each
 * value according to the member's variant alternative. Nested fields call back into the
 * json_detail writers here, and those reuse the serialize_* functions and serialize_array for
 * sub-records and lists. Every string value goes through append_json_string. Output is appended in
 * place, and nothing in the path can fail.
 */
#include "records/json_write.h"

#include <type_traits>

#include "records/bytes.h"
#include "records/json_shapes.h"

namespace quorvane {
namespace json_detail {
namespace {

// Writes an absent value as null, so every optional key still appears in the output.
void append_opt_string(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

// Writes every field of `shape` in table order; keys are plain ASCII names and need no escaping.
template <typename R>
void write_record(std::string& out, const RecordShape<R>& shape, const R& v) {
  // Starts as '{' so the first field writes the opening brace and every later field writes a
  // comma.
  char separator = '{';
  for (const Field<R>& field : shape.fields) {
    out += separator;
    separator = ',';
    out += '"';
    out += field.name;
    out += "\":";
    // The lambda is instantiated once per alternative, and the if constexpr chain keeps only the
    // branch for that type. The final else is reached only by double members.
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, Nested<R>>) {
            member.write(out, v);
          } else if constexpr (std::is_same_v<M, std::string R::*>) {
            append_json_string(out, v.*member);
          } else if constexpr (std::is_same_v<M, std::optional<std::string> R::*>) {
            append_opt_string(out, v.*member);
          } else if constexpr (std::is_same_v<M, bool R::*>) {
            out += v.*member ? "true" : "false";
          } else if constexpr (std::is_same_v<M, std::uint64_t R::*>) {
            append_json_u64(out, v.*member);
          } else {
            append_json_f64(out, v.*member);
          }
        },
        field.member);
  }
  // A table with no fields never wrote the opening brace in the loop, so it is written here to
  // give "{}".
  if (separator == '{') out += '{';
  out += '}';
}

}  // namespace

void write_preview_items(std::string& out, const Preview& p) { serialize_array(out, p.items, serialize_preview_item); }
void write_public(std::string& out, const StoredPreview& p) { serialize_preview(out, p.publicPreview); }
void write_snapshots(std::string& out, const StoredPreview& p) {
  serialize_array(out, p.snapshots, serialize_source_snapshot);
}
// Called through kFileRecord's analysis entry, so the analysis key is always present, holding an
// object or null.
void write_record_analysis(std::string& out, const FileRecord& f) {
  if (f.analysis) {
    serialize_file_analysis(out, *f.analysis);
  } else {
    out += "null";
  }
}
void write_scan_files(std::string& out, const ScanResult& r) { serialize_array(out, r.files, serialize_file_record); }
void write_scan_warnings(std::string& out, const ScanResult& r) {
  // Warnings are bare strings, so each element is only escaped and quoted.
  serialize_array(out, r.warnings, [](std::string& o, const std::string& s) { append_json_string(o, s); });
}
void write_analyze_files(std::string& out, const AnalyzeResult& r) {
  serialize_array(out, r.files, serialize_file_record);
}

}  // namespace json_detail

using namespace json_detail;

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // run is the start of the bytes not yet copied. Each special byte that find_json_special_byte
  // finds flushes them in one append. The loop ends once the scan returns an index at or past the
  // end.
  std::size_t run = 0;
  for (std::size_t i = find_json_special_byte(text, 0); i < text.size();
       i = find_json_special_byte(text, i + 1)) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out.append(text.data() + run, i - run);
    // For a"b, the scan stops at index 1: "a" is copied, \" is written and run becomes 2. The next
    // scan reaches the end, and the final append adds "b".
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex_digit(c >> 4);
        out += hex_digit(c);
    }
  }
  // Copies the tail after the last special byte. A text with none is copied here in a single
  // append.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void serialize_workspace(std::string& out, const Workspace& v) { write_record(out, kWorkspace, v); }
void serialize_file_record(std::string& out, const FileRecord& v) { write_record(out, kFileRecord, v); }
void serialize_file_analysis(std::string& out, const FileAnalysis& v) { write_record(out, kFileAnalysis, v); }
void serialize_settings(std::string& out, const Settings& v) { write_record(out, kSettings, v); }
void serialize_activity_entry(std::string& out, const ActivityEntry& v) { write_record(out, kActivityEntry, v); }
void serialize_preview(std::string& out, const Preview& v) { write_record(out, kPreview, v); }
void serialize_preview_item(std::string& out, const PreviewItem& v) { write_record(out, kPreviewItem, v); }
void serialize_source_snapshot(std::string& out, const SourceSnapshot& v) { write_record(out, kSourceSnapshot, v); }
void serialize_stored_preview(std::string& out, const StoredPreview& v) { write_record(out, kStoredPreview, v); }
void serialize_scan_result(std::string& out, const ScanResult& v) { write_record(out, kScanResult, v); }
void serialize_analyze_result(std::string& out, const AnalyzeResult& v) { write_record(out, kAnalyzeResult, v); }
void serialize_transaction_result(std::string& out, const TransactionResult& v) {
  write_record(out, kTransactionResult, v);
}
// Reached through the items entry of kTransactionResult, whose Nested writer points here.
void serialize_result_items_field(std::string& out, const TransactionResult& v) {
  serialize_array(out, v.items, serialize_preview_item);
}
void serialize_progress_payload(std::string& out, const ProgressPayload& v) {
  write_record(out, kProgressPayload, v);
}

}  // namespace quorvane
