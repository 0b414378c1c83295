// The field table of every record: key, member and kind, in declaration order. The writers, the
// strict reader and the argument decoders all walk these tables, so a record's keys and their
// order are stated here alone. Used only inside the records' JSON code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "records/json_write.h"
#include "records/records.h"

namespace quorvane::json_detail {

// Only declared, so that the read pointers in Nested can take a Reader by reference without its
// full type.
class Reader;

// A field whose value is a record, a list or another shape of its own: how to read it (null
// when the record is only ever written) and how to write it.
template <typename R>
struct Nested {
  // Fills the field straight from the reader and returns whether that succeeded. It is null in
  // every table below whose record is only written: FileRecord's analysis, ScanResult's files and
  // warnings, AnalyzeResult's files and TransactionResult's items.
  bool (*read)(Reader&, R&);
  // Appends only the value. write_record has already written the quoted key and the colon, and it
  // hands this the whole record rather than a member.
  void (*write)(std::string&, const R&);
};

// One field of a record: its key and where its value goes.
template <typename R>
struct Field {
  const char* name;
  // The alternative held chooses the JSON kind: string, string or null, boolean, unsigned 64-bit
  // integer, double, or a Nested pair. Each table entry picks it through the type of its member
  // pointer, and write_record dispatches on it.
  std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*, std::uint64_t R::*, double R::*,
               Nested<R>>
      member;

  // Only a std::optional<std::string> member counts as not required. Bool, numbers and Nested
  // fields are all required, FileRecord's optional analysis among them. In Workspace, for example,
  // rootPath is the one field of six that is not required.
  constexpr bool required() const { return !std::holds_alternative<std::optional<std::string> R::*>(member); }
};

// Ties a record's name to its field table. The span views one of the constexpr arrays below, which
// live for the whole program.
template <typename R>
struct RecordShape {
  const char* name;
  // The table order is the order in which write_record emits the keys.
  std::span<const Field<R>> fields;
};

// The index of the field named `key` (compared byte for byte), or -1.
template <typename R>
int find_field(const RecordShape<R>& shape, std::string_view key) {
  // A linear scan, at most 14 entries long. If two entries shared a name, the first would win, but
  // the names within each table below are distinct.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (key == shape.fields[i].name) return static_cast<int>(i);
  }
  // An unknown key gives -1; the header's reader skips such keys.
  return -1;
}

// Nested fields, read in json_read.cc and written in json_write.cc.
bool read_preview_items(Reader& r, Preview& p);
// Each fills one member of StoredPreview from the value of its key, returning false on failure.
bool read_public(Reader& r, StoredPreview& p);
bool read_snapshots(Reader& r, StoredPreview& p);
void write_preview_items(std::string& out, const Preview& p);
void write_public(std::string& out, const StoredPreview& p);
void write_snapshots(std::string& out, const StoredPreview& p);
// Writers for the write-only Nested fields. For example, write_record_analysis writes null when
// the FileRecord has no analysis.
void write_record_analysis(std::string& out, const FileRecord& f);
void write_scan_files(std::string& out, const ScanResult& r);
void write_scan_warnings(std::string& out, const ScanResult& r);
void write_analyze_files(std::string& out, const AnalyzeResult& r);

// The std::array size must equal the number of entries. A larger size would value-initialize the
// trailing Fields with a null name and a null member pointer, and write_record would then use
// them. The double braces open the std::array and then its inner built-in array.
inline constexpr std::array<Field<Workspace>, 6> kWorkspaceFields = {{
    {"id", &Workspace::id},
    {"name", &Workspace::name},
    {"rootPath", &Workspace::rootPath},
    {"namingTemplate", &Workspace::namingTemplate},
    {"createdAt", &Workspace::createdAt},
    {"isDemo", &Workspace::isDemo},
}};
// Each shape pairs the record's name with its table. The serialize_* entry points pass it to
// write_record.
inline constexpr RecordShape<Workspace> kWorkspace{"Workspace", kWorkspaceFields};

// All 14 fields are required; confidence is the only double and is written with append_json_f64.
inline constexpr std::array<Field<FileAnalysis>, 14> kFileAnalysisFields = {{
    {"fileId", &FileAnalysis::fileId},
    {"originalName", &FileAnalysis::originalName},
    {"extension", &FileAnalysis::extension},
    {"detectedProject", &FileAnalysis::detectedProject},
    {"documentType", &FileAnalysis::documentType},
    {"title", &FileAnalysis::title},
    {"version", &FileAnalysis::version},
    {"authorOrOwner", &FileAnalysis::authorOrOwner},
    {"detectedDate", &FileAnalysis::detectedDate},
    {"suggestedName", &FileAnalysis::suggestedName},
    {"suggestedFolder", &FileAnalysis::suggestedFolder},
    {"confidence", &FileAnalysis::confidence},
    {"reasoningSummary", &FileAnalysis::reasoningSummary},
    {"provider", &FileAnalysis::provider},
}};
inline constexpr RecordShape<FileAnalysis> kFileAnalysis{"FileAnalysis", kFileAnalysisFields};

// createdAt, modifiedAt, duplicateOf and extractError are the optional fields and are written as
// null when absent. analysis has no reader, so this shape can only be written, as an object or
// null.
inline constexpr std::array<Field<FileRecord>, 13> kFileRecordFields = {{
    {"id", &FileRecord::id},
    {"workspaceId", &FileRecord::workspaceId},
    {"path", &FileRecord::path},
    {"name", &FileRecord::name},
    {"extension", &FileRecord::extension},
    {"size", &FileRecord::size},
    {"createdAt", &FileRecord::createdAt},
    {"modifiedAt", &FileRecord::modifiedAt},
    {"sha256", &FileRecord::sha256},
    {"duplicateOf", &FileRecord::duplicateOf},
    {"status", &FileRecord::status},
    {"extractError", &FileRecord::extractError},
    {"analysis", Nested<FileRecord>{nullptr, &write_record_analysis}},
}};
inline constexpr RecordShape<FileRecord> kFileRecord{"FileRecord", kFileRecordFields};

// Every field is an optional string, so required() is false for all eight. An absent one is still
// written, as null.
inline constexpr std::array<Field<AnalysisPatch>, 8> kAnalysisPatchFields = {{
    {"detectedProject", &AnalysisPatch::detectedProject},
    {"documentType", &AnalysisPatch::documentType},
    {"title", &AnalysisPatch::title},
    {"version", &AnalysisPatch::version},
    {"authorOrOwner", &AnalysisPatch::authorOrOwner},
    {"detectedDate", &AnalysisPatch::detectedDate},
    {"suggestedName", &AnalysisPatch::suggestedName},
    {"suggestedFolder", &AnalysisPatch::suggestedFolder},
}};
inline constexpr RecordShape<AnalysisPatch> kAnalysisPatch{"AnalysisPatch", kAnalysisPatchFields};

// Two booleans and one unsigned integer (maxAiTextLength). Every field is required.
inline constexpr std::array<Field<Settings>, 9> kSettingsFields = {{
    {"aiProvider", &Settings::aiProvider},
    {"apiEndpoint", &Settings::apiEndpoint},
    {"apiKey", &Settings::apiKey},
    {"model", &Settings::model},
    {"defaultNamingTemplate", &Settings::defaultNamingTemplate},
    {"suggestMoveFiles", &Settings::suggestMoveFiles},
    {"scanSubdirectories", &Settings::scanSubdirectories},
    {"maxAiTextLength", &Settings::maxAiTextLength},
    {"theme", &Settings::theme},
}};
inline constexpr RecordShape<Settings> kSettings{"Settings", kSettingsFields};

// workspaceId is the only field that may be null.
inline constexpr std::array<Field<ActivityEntry>, 5> kActivityEntryFields = {{
    {"id", &ActivityEntry::id},
    {"workspaceId", &ActivityEntry::workspaceId},
    {"kind", &ActivityEntry::kind},
    {"message", &ActivityEntry::message},
    {"createdAt", &ActivityEntry::createdAt},
}};
inline constexpr RecordShape<ActivityEntry> kActivityEntry{"ActivityEntry", kActivityEntryFields};

// message is the only optional field; the other four are required.
inline constexpr std::array<Field<PreviewItem>, 5> kPreviewItemFields = {{
    {"fileId", &PreviewItem::fileId},
    {"oldPath", &PreviewItem::oldPath},
    {"newPath", &PreviewItem::newPath},
    {"kind", &PreviewItem::kind},
    {"message", &PreviewItem::message},
}};
inline constexpr RecordShape<PreviewItem> kPreviewItem{"PreviewItem", kPreviewItemFields};

// items is the one Nested field with both a reader and a writer here. The four counts are unsigned
// 64-bit values written as JSON integers.
inline constexpr std::array<Field<Preview>, 8> kPreviewFields = {{
    {"previewId", &Preview::previewId},
    {"workspaceId", &Preview::workspaceId},
    {"items", Nested<Preview>{&read_preview_items, &write_preview_items}},
    {"renameCount", &Preview::renameCount},
    {"moveCount", &Preview::moveCount},
    {"skipCount", &Preview::skipCount},
    {"conflictCount", &Preview::conflictCount},
    {"expiresAt", &Preview::expiresAt},
}};
inline constexpr RecordShape<Preview> kPreview{"Preview", kPreviewFields};

// All six fields are required. These are the elements read by visit_source_snapshot_json_map and
// written by write_snapshots.
inline constexpr std::array<Field<SourceSnapshot>, 6> kSourceSnapshotFields = {{
    {"fileId", &SourceSnapshot::fileId},
    {"path", &SourceSnapshot::path},
    {"sha256", &SourceSnapshot::sha256},
    {"size", &SourceSnapshot::size},
    {"suggestedName", &SourceSnapshot::suggestedName},
    {"suggestedFolder", &SourceSnapshot::suggestedFolder},
}};
inline constexpr RecordShape<SourceSnapshot> kSourceSnapshot{"SourceSnapshot", kSourceSnapshotFields};

// The key "public" goes to StoredPreview::publicPreview through read_public and write_public,
// since public is a C++ keyword and no member can bear that name.
inline constexpr std::array<Field<StoredPreview>, 2> kStoredPreviewFields = {{
    {"public", Nested<StoredPreview>{&read_public, &write_public}},
    {"snapshots", Nested<StoredPreview>{&read_snapshots, &write_snapshots}},
}};
inline constexpr RecordShape<StoredPreview> kStoredPreview{"StoredPreview", kStoredPreviewFields};

// warnings is written as an array of plain JSON strings.
inline constexpr std::array<Field<ScanResult>, 3> kScanResultFields = {{
    {"scanned", &ScanResult::scanned},
    {"files", Nested<ScanResult>{nullptr, &write_scan_files}},
    {"warnings", Nested<ScanResult>{nullptr, &write_scan_warnings}},
}};
inline constexpr RecordShape<ScanResult> kScanResult{"ScanResult", kScanResultFields};

inline constexpr std::array<Field<AnalyzeResult>, 2> kAnalyzeResultFields = {{
    {"analyzed", &AnalyzeResult::analyzed},
    {"files", Nested<AnalyzeResult>{nullptr, &write_analyze_files}},
}};
inline constexpr RecordShape<AnalyzeResult> kAnalyzeResult{"AnalyzeResult", kAnalyzeResultFields};

// The items writer is the public serialize_result_items_field from json_write.h rather than a
// json_detail helper. Its address is taken with full qualification.
inline constexpr std::array<Field<TransactionResult>, 6> kTransactionResultFields = {{
    {"id", &TransactionResult::id},
    {"status", &TransactionResult::status},
    {"applied", &TransactionResult::applied},
    {"undone", &TransactionResult::undone},
    {"items", Nested<TransactionResult>{nullptr, &::quorvane::serialize_result_items_field}},
    {"message", &TransactionResult::message},
}};
inline constexpr RecordShape<TransactionResult> kTransactionResult{"TransactionResult", kTransactionResultFields};

// Every field is required. For example, {"phase":"scan","current":1,"total":3} follows this order.
inline constexpr std::array<Field<ProgressPayload>, 3> kProgressPayloadFields = {{
    {"phase", &ProgressPayload::phase},
    {"current", &ProgressPayload::current},
    {"total", &ProgressPayload::total},
}};
inline constexpr RecordShape<ProgressPayload> kProgressPayload{"ProgressPayload", kProgressPayloadFields};

}  // namespace quorvane::json_detail
