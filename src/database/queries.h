// The shared queries on the store. Call each while holding the store lock; none takes a lock.
// A failure is the database layer's text alone unless a sentence is named here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/sqlite.h"
#include "records/records.h"
#include "records/result.h"

namespace quorvane {

// One workspace by id; "Workspace 不存在。" when there is none.
Result<Workspace> get_workspace(Database& db, std::string_view id);
// Every workspace, newest first.
Result<std::vector<Workspace>> load_workspaces(Database& db);
// Creates a workspace (name trimmed, 1–80 code points) with the default naming template.
Result<Workspace> insert_workspace(Database& db, std::string_view name, const std::optional<std::string>& root_path,
                                   bool is_demo);

// The stored settings, the API key given back in the clear.
Result<Settings> load_settings(Database& db);
// Stores the settings with the API key protected; recreates a missing row.
Status store_settings(Database& db, const Settings& settings);

// Writes one activity entry.
Status insert_activity(Database& db, const std::optional<std::string>& workspace_id, std::string_view kind,
                       std::string_view message);
// The newest 200 entries, of one workspace or (no id) of everything.
Result<std::vector<ActivityEntry>> load_activity(Database& db, const std::optional<std::string>& workspace_id);

// A workspace's files that are not "missing", by name with ASCII case ignored.
Result<std::vector<FileRecord>> load_workspace_files(Database& db, std::string_view workspace_id);
// The same files handed to `visit` one by one as they are read (one record reused for every
// row: copy what is kept); stops at the first failure.
Status visit_workspace_files(Database& db, std::string_view workspace_id,
                             const std::function<void(const FileRecord&)>& visit);
// One file of any status; "文件索引不存在，请重新扫描。" when there is none.
Result<FileRecord> get_file(Database& db, std::string_view file_id);
// Stores a file's analysis (upsert) and then its status and extraction error.
Status store_analysis(Database& db, const FileAnalysis& analysis, std::string_view status,
                      const std::optional<std::string>& extract_error);

struct IndexedFile {
  std::string id;
  std::string sha256;
  std::string status;
};
// The row of `path` in the workspace, ASCII case ignored, any status; nullopt when none.
Result<std::optional<IndexedFile>> find_indexed_file(Database& db, std::string_view workspace_id,
                                                     std::string_view path);
// Marks one row "missing"; everything else stays.
Status mark_file_missing(Database& db, std::string_view file_id);
// Deletes one row, and with it its stored analysis.
Status delete_file_row(Database& db, std::string_view file_id);

// The statement over a workspace's present files; bind the workspace id as ?1.
Result<Statement> prepare_present_files_query(Database& db);
// The next (id, path) of the running present-files statement; nullopt at the end.
Result<std::optional<std::pair<std::string, std::string>>> next_present_file_row(Statement& stmt);

// Binds `value` as the one parameter and gives column 0 of the first row.
Result<std::int64_t> query_count_row(Statement& stmt, std::string_view value);

}  // namespace quorvane
