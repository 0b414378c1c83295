// The record types shared by every part of the program. Plain values, fields in JSON key order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// The words of the value sets, as stored, compared and sent.
namespace file_status {
// These words match kFileSuggested, kFileNoChange, kFileOrganized and kFileMissing in
// record_values.h. The two sets must stay equal, since both are compared against stored values.
inline constexpr char kUnanalysed[] = "unanalysed";
inline constexpr char kSuggested[] = "suggested";
inline constexpr char kNoChange[] = "no_change";
inline constexpr char kParseFailed[] = "parse_failed";
inline constexpr char kMissing[] = "missing";
inline constexpr char kOrganized[] = "organized";
}  // namespace file_status

namespace transaction_status {
// Mirrors the kTransaction constants of record_values.h word for word.
inline constexpr char kExecuting[] = "executing";
inline constexpr char kApplied[] = "applied";
inline constexpr char kRolledBack[] = "rolled_back";
inline constexpr char kUndoing[] = "undoing";
inline constexpr char kUndone[] = "undone";
inline constexpr char kInterrupted[] = "interrupted";
}  // namespace transaction_status

namespace item_status {
// Mirrors the kItem constants of record_values.h.
inline constexpr char kPending[] = "pending";
inline constexpr char kApplied[] = "applied";
inline constexpr char kUndone[] = "undone";
inline constexpr char kRolledBack[] = "rolled_back";
}  // namespace item_status

namespace preview_kind {
// Mirrors the kKind constants of record_values.h. These are the values held by PreviewItem::kind.
inline constexpr char kRename[] = "RENAME";
inline constexpr char kMove[] = "MOVE";
inline constexpr char kRenameMove[] = "RENAME_MOVE";
inline constexpr char kNoChange[] = "NO_CHANGE";
inline constexpr char kConflict[] = "CONFLICT";
inline constexpr char kUndo[] = "UNDO";  // the items of an undo's answer only
}  // namespace preview_kind

namespace activity_kind {
// kOrganize and kUndo equal kActivityOrganize and kActivityUndo in record_values.h.
inline constexpr char kWorkspace[] = "workspace";
inline constexpr char kRule[] = "rule";
inline constexpr char kSettings[] = "settings";
inline constexpr char kDemo[] = "demo";
inline constexpr char kScan[] = "scan";
inline constexpr char kAnalyze[] = "analyze";
inline constexpr char kOrganize[] = "organize";
inline constexpr char kUndo[] = "undo";
}  // namespace activity_kind

// AnalysisProvider; the first two are also the words of the aiProvider setting.
namespace analysis_provider {
// default_settings starts aiProvider at kHeuristic.
inline constexpr char kHeuristic[] = "heuristic";
inline constexpr char kOpenAi[] = "openai";
inline constexpr char kManual[] = "manual";
}  // namespace analysis_provider

namespace theme {
// default_settings starts theme at kDark.
inline constexpr char kDark[] = "dark";
inline constexpr char kLight[] = "light";
inline constexpr char kSystem[] = "system";
}  // namespace theme

namespace progress_phase {
// The values of ProgressPayload::phase.
inline constexpr char kScan[] = "scan";
inline constexpr char kExtract[] = "extract";
inline constexpr char kAnalyze[] = "analyze";
}  // namespace progress_phase

// When rootPath is absent, it is written as "rootPath":null rather than left out.
struct Workspace {
  std::string id;
  std::string name;
  std::optional<std::string> rootPath;
  std::string namingTemplate;
  std::string createdAt;
  bool isDemo = false;
};

struct FileAnalysis {
  std::string fileId;
  std::string originalName;
  std::string extension;
  std::string detectedProject;
  std::string documentType;
  std::string title;
  std::string version;
  std::string authorOrOwner;
  std::string detectedDate;
  std::string suggestedName;
  std::string suggestedFolder;
  // Written as a JSON number through append_json_f64.
  double confidence = 0.0;
  std::string reasoningSummary;
  std::string provider;  // AnalysisProvider: "heuristic", "openai", "manual"
};

// The optional strings and analysis are all written as null when absent. The field table gives
// analysis a writer only, with no reader.
struct FileRecord {
  std::string id;
  std::string workspaceId;
  std::string path;
  std::string name;
  std::string extension;
  std::uint64_t size = 0;
  std::optional<std::string> createdAt;
  std::optional<std::string> modifiedAt;
  std::string sha256;
  std::optional<std::string> duplicateOf;
  std::string status;  // FileStatus
  std::optional<std::string> extractError;
  // Stored as a value, so a FileRecord copies its whole analysis.
  std::optional<FileAnalysis> analysis;
};

// Every field is optional, and an absent one is written as null.
struct AnalysisPatch {
  std::optional<std::string> detectedProject;
  std::optional<std::string> documentType;
  std::optional<std::string> title;
  std::optional<std::string> version;
  std::optional<std::string> authorOrOwner;
  std::optional<std::string> detectedDate;
  std::optional<std::string> suggestedName;
  std::optional<std::string> suggestedFolder;
};

// The member defaults differ from default_settings: maxAiTextLength is 0 and every string is empty
// here. A value-initialized Settings is therefore not the starting settings.
struct Settings {
  std::string aiProvider;  // AiProviderSetting: "heuristic", "openai"
  std::string apiEndpoint;
  std::string apiKey;
  std::string model;
  std::string defaultNamingTemplate;
  bool suggestMoveFiles = false;
  bool scanSubdirectories = true;
  std::uint64_t maxAiTextLength = 0;
  std::string theme;  // Theme: "dark", "light", "system"
};

// workspaceId is the only nullable field, written as null when absent.
struct ActivityEntry {
  std::string id;
  std::optional<std::string> workspaceId;
  std::string kind;  // ActivityKind
  std::string message;
  std::string createdAt;
};

struct PreviewItem {
  std::string fileId;
  std::string oldPath;
  std::string newPath;
  std::string kind;  // PreviewItemKind: "RENAME", "MOVE", "RENAME_MOVE", "NO_CHANGE", "CONFLICT", "UNDO"
  std::optional<std::string> message;
};

// items is the one field read and written through a Nested pair. The four counts are plain
// unsigned values.
struct Preview {
  std::string previewId;
  std::string workspaceId;
  std::vector<PreviewItem> items;
  std::uint64_t renameCount = 0;
  std::uint64_t moveCount = 0;
  std::uint64_t skipCount = 0;
  std::uint64_t conflictCount = 0;
  std::string expiresAt;
};

// Every field is required by the table reader; none may be null.
struct SourceSnapshot {
  std::string fileId;
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  std::string suggestedName;
  std::string suggestedFolder;
};

// Written as {"public":...,"snapshots":[...]}. The publicPreview member is written under the key
// "public".
struct StoredPreview {
  Preview publicPreview;  // JSON key "public"
  std::vector<SourceSnapshot> snapshots;
};

// Each element of files is written with serialize_file_record, and each warning as a bare JSON
// string.
struct ScanResult {
  std::uint64_t scanned = 0;
  std::vector<FileRecord> files;
  std::vector<std::string> warnings;
};

struct AnalyzeResult {
  std::uint64_t analyzed = 0;
  std::vector<FileRecord> files;
};

// applied and undone are unsigned counts. items is written through serialize_result_items_field.
struct TransactionResult {
  std::string id;
  std::string status;  // TransactionStatus
  std::uint64_t applied = 0;
  std::uint64_t undone = 0;
  std::vector<PreviewItem> items;
  std::string message;
};

// All three fields are required and written in this order.
struct ProgressPayload {
  std::string phase;  // "scan", "extract", "analyze"
  std::uint64_t current = 0;
  std::uint64_t total = 0;
};

// The remote endpoint's answer as the analysis reads it.
struct AiAnalysis {
  // No field table in json_shapes.h covers this struct, so the table-driven writers and reader do
  // not handle it.
  std::string detectedProject;
  std::string documentType;
  std::string title;
  std::string version;
  std::string authorOrOwner;
  std::string detectedDate;
  std::string reasoningSummary;
  double confidence = 0.0;
};

// The settings a new store starts with.
Settings default_settings();

}  // namespace quorvane
