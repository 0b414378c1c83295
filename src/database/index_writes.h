// The scan's own statements on the file index. Call each while holding the store lock; a failure
// is the database layer's text alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "records/result.h"

namespace quorvane {

// One supported file as the scan read it from disk.
struct ScannedFile {
  std::string path;
  std::string name;
  std::string extension;  // lower case, without the dot
  std::uint64_t size = 0;
  std::optional<std::string> created_at;
  std::optional<std::string> modified_at;
  std::string sha256;
};

// Adds `file` as a new "unanalysed" row of the workspace with a new id.
Status insert_scanned_file(Database& db, std::string_view workspace_id, const ScannedFile& file);

// Refreshes row `id` from `file` (its path aside) with `status`; when `content_changed`, also
// clears the extraction error.
Status refresh_scanned_file(Database& db, std::string_view id, const ScannedFile& file, std::string_view status,
                            bool content_changed);

// Sets row `id` to `path` when the two differ, letter case included.
Status follow_case_rename(Database& db, std::string_view id, std::string_view path);

// Deletes the stored analysis of `file_id`, if any.
Status delete_stored_analysis(Database& db, std::string_view file_id);

// True when a row of the workspace holds exactly `path`, letter case included.
Result<bool> holds_exact_path(Database& db, std::string_view workspace_id, std::string_view path);

// Sets row `id`'s duplicate mark to `duplicate_of`, NULL when absent.
Status set_duplicate_of(Database& db, std::string_view id, const std::optional<std::string>& duplicate_of);

}  // namespace quorvane
