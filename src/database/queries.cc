/*
 * Reads and writes the store's workspaces, settings, activity log, file index and per-file
 * analysis through the Statement wrapper: each function prepares its SQL, binds parameters by
 * number and maps rows by column index. The row mappers in the anonymous namespace must follow the
 * column order of the SELECT lists they serve. Functions used per file during a run go through
 * prepare_kept, so a connection that keeps statements reuses them; the rest prepare anew. None
 * opens a transaction, so a function with two writes is atomic only when run inside
 * run_in_transaction.
 */
#include "database/queries.h"

#include "database/ids.h"
#include "platform/secret.h"
#include "records/json.h"
#include "records/text.h"

namespace quorvane {

namespace {

// This column order fixes the indexes read by map_workspace_row; callers append their own WHERE or
// ORDER BY clause.
constexpr const char* kWorkspaceColumns = "SELECT id,name,root_path,naming_template,created_at,is_demo FROM workspaces";
// A file row with its stored analysis JSON (NULL when it has none) in one statement.
constexpr const char* kFileColumns =
    "SELECT f.id,f.workspace_id,f.path,f.name,f.extension,f.size,f.created_at,f.modified_at,f.sha256,f.duplicate_of,"
    "f.status,f.extract_error,a.json FROM files f LEFT JOIN analysis_results a ON a.file_id=f.id";

// Maps one kWorkspaceColumns row; a column of the wrong SQLite type fails the whole row, and only
// root_path (index 2) may be NULL.
Result<Workspace> map_workspace_row(const Statement& row) {
  Workspace w;
  ASSIGN_OR_RETURN(w.id, row.column_text(0));
  ASSIGN_OR_RETURN(w.name, row.column_text(1));
  ASSIGN_OR_RETURN(w.rootPath, row.column_optional_text(2));
  ASSIGN_OR_RETURN(w.namingTemplate, row.column_text(3));
  ASSIGN_OR_RETURN(w.createdAt, row.column_text(4));
  ASSIGN_OR_RETURN(std::int64_t demo, row.column_int64(5));
  // is_demo is stored as an integer; any non-zero value reads as true.
  w.isDemo = demo != 0;
  return w;
}

// The column order matches the SELECT in load_activity; workspace_id is NULL for entries written
// without a workspace.
Result<ActivityEntry> map_activity_row(const Statement& row) {
  ActivityEntry e;
  ASSIGN_OR_RETURN(e.id, row.column_text(0));
  ASSIGN_OR_RETURN(e.workspaceId, row.column_optional_text(1));
  ASSIGN_OR_RETURN(e.kind, row.column_text(2));
  ASSIGN_OR_RETURN(e.message, row.column_text(3));
  ASSIGN_OR_RETURN(e.createdAt, row.column_text(4));
  return e;
}

// A file row into `f`, reusing its buffers. Its stored analysis (column 12): none, or one that
// does not read (its reader checks the UTF-8 too), counts as none.
Status map_file_row_into(const Statement& row, FileRecord& f) {
  RETURN_IF_ERROR(row.column_text_into(0, f.id));
  RETURN_IF_ERROR(row.column_text_into(1, f.workspaceId));
  RETURN_IF_ERROR(row.column_text_into(2, f.path));
  RETURN_IF_ERROR(row.column_text_into(3, f.name));
  RETURN_IF_ERROR(row.column_text_into(4, f.extension));
  // The size is stored as a signed 64-bit integer and cast to unsigned here.
  ASSIGN_OR_RETURN(std::int64_t size, row.column_int64(5));
  f.size = static_cast<std::uint64_t>(size);
  RETURN_IF_ERROR(row.column_optional_text_into(6, f.createdAt));
  RETURN_IF_ERROR(row.column_optional_text_into(7, f.modifiedAt));
  RETURN_IF_ERROR(row.column_text_into(8, f.sha256));
  RETURN_IF_ERROR(row.column_optional_text_into(9, f.duplicateOf));
  RETURN_IF_ERROR(row.column_text_into(10, f.status));
  RETURN_IF_ERROR(row.column_optional_text_into(11, f.extractError));
  // The view points into SQLite's row buffer, so it is parsed here, before the next step.
  ASSIGN_OR_RETURN(std::optional<std::string_view> json, row.column_optional_text_bytes(12));
  if (!json) {
    f.analysis.reset();
    return ok_status();
  }
  // The existing analysis object is kept when present, so the reader can fill it in place row
  // after row.
  if (!f.analysis) f.analysis.emplace();
  // A failed parse leaves no partial analysis behind: the field is cleared and the row itself
  // still succeeds.
  if (!visit_file_analysis_json_into(*json, *f.analysis).ok()) f.analysis.reset();
  return ok_status();
}

}  // namespace

Result<Workspace> get_workspace(Database& db, std::string_view id) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, std::string(kWorkspaceColumns) + " WHERE id=?1"));
  stmt.bind_text(1, id);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  // No row gives this function's own fixed message rather than kNoRowsMessage.
  if (!row) return error("Workspace 不存在。");
  return map_workspace_row(stmt);
}

Result<std::vector<Workspace>> load_workspaces(Database& db) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, std::string(kWorkspaceColumns) + " ORDER BY created_at DESC"));
  // collect_rows keeps no partial list: one bad row fails the whole load.
  return collect_rows<Workspace>(stmt, map_workspace_row);
}

Result<Workspace> insert_workspace(Database& db, std::string_view name, const std::optional<std::string>& root_path,
                                   bool is_demo) {
  // Trace: "  Notes  " trims to "Notes", 5 code points, and is accepted; a name of only spaces, or
  // of 81 code points, is refused before any database access. Counting code points rather than
  // bytes lets a name of 80 multi-byte characters pass.
  const std::string_view trimmed = trim_white_space(name);
  const std::size_t length = count_code_points(trimmed);
  if (length == 0 || length > 80) return error("Workspace 名称应为 1–80 个字符。");
  // A failure to read the settings aborts before anything is written; the new workspace takes the
  // current default naming template.
  ASSIGN_OR_RETURN(Settings settings, load_settings(db));

  Workspace w;
  w.id = new_id();
  w.name = std::string(trimmed);
  w.rootPath = root_path;
  w.namingTemplate = settings.defaultNamingTemplate;
  w.createdAt = now_rfc3339();
  w.isDemo = is_demo;

  ASSIGN_OR_RETURN(Statement insert,
                   Statement::prepare(db, "INSERT INTO workspaces(id,name,root_path,naming_template,created_at,is_demo) "
                                          "VALUES(?1,?2,?3,?4,?5,?6)"));
  insert.bind_text(1, w.id);
  insert.bind_text(2, w.name);
  insert.bind_optional_text(3, w.rootPath);
  insert.bind_text(4, w.namingTemplate);
  insert.bind_text(5, w.createdAt);
  insert.bind_int64(6, is_demo ? 1 : 0);
  // The workspace row is written before its naming rule; if the rule insert fails, the workspace
  // row stays unless the caller wraps this call in run_in_transaction.
  RETURN_IF_ERROR(insert.run());

  // Each new workspace gets a naming_rules row holding the same template it was created with.
  ASSIGN_OR_RETURN(Statement rule, Statement::prepare(db, "INSERT INTO naming_rules(workspace_id,template) VALUES(?1,?2)"));
  rule.bind_text(1, w.id);
  rule.bind_text(2, w.namingTemplate);
  RETURN_IF_ERROR(rule.run());
  return w;
}

Result<Settings> load_settings(Database& db) {
  // The settings live as one JSON document in the single row with id 1.
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT json FROM settings WHERE id=1"));
  ASSIGN_OR_RETURN(bool row, stmt.step());
  // A missing row is reported with kNoRowsMessage, not answered with default settings.
  if (!row) return error(kNoRowsMessage);
  ASSIGN_OR_RETURN(std::string json, stmt.column_text(0));
  Result<Settings> decoded = visit_settings_json_map(json);
  // A decode failure keeps the decoder's own message after a fixed prefix.
  if (!decoded.ok()) return error("设置格式有误：" + decoded.message());
  Settings settings = std::move(decoded).value();
  // Only a key in protected form is unprotected; any other value is returned as stored.
  if (is_protected_secret(settings.apiKey)) {
    // A key that no longer unprotects (another account, a lost key file) must not block the
    // rest of the settings: it reads as no key, and the user can enter it again.
    Result<std::string> plain = unprotect_secret(settings.apiKey);
    settings.apiKey = plain.ok() ? std::move(plain).value() : std::string();
  }
  return settings;
}

Status store_settings(Database& db, const Settings& settings) {
  // Protection happens on a copy, so the caller's settings keep the plain key.
  Settings stored = settings;
  // An empty key is stored as it is, without protection.
  if (!stored.apiKey.empty()) {
    ASSIGN_OR_RETURN(stored.apiKey, protect_secret(settings.apiKey));
  }
  std::string json;
  serialize_settings(json, stored);
  // An upsert, so that a save recreates a missing row instead of silently storing nothing.
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare(db, "INSERT INTO settings(id,json) VALUES(1,?1) "
                                          "ON CONFLICT(id) DO UPDATE SET json=excluded.json"));
  stmt.bind_text(1, json);
  return stmt.run();
}

Status insert_activity(Database& db, const std::optional<std::string>& workspace_id, std::string_view kind,
                       std::string_view message) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "INSERT INTO activity(id,workspace_id,kind,message,created_at) "
                                                          "VALUES(?1,?2,?3,?4,?5)"));
  // Each entry gets a new id and the current time; a NULL workspace_id marks an entry not tied to
  // a workspace.
  stmt.bind_text(1, new_id());
  stmt.bind_optional_text(2, workspace_id);
  stmt.bind_text(3, kind);
  stmt.bind_text(4, message);
  stmt.bind_text(5, now_rfc3339());
  return stmt.run();
}

Result<std::vector<ActivityEntry>> load_activity(Database& db, const std::optional<std::string>& workspace_id) {
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare(db, "SELECT id,workspace_id,kind,message,created_at FROM activity "
                                          "WHERE (?1 IS NULL OR workspace_id=?1) ORDER BY created_at DESC LIMIT 200"));
  stmt.bind_optional_text(1, workspace_id);
  return collect_rows<ActivityEntry>(stmt, map_activity_row);
}

Status visit_workspace_files(Database& db, std::string_view workspace_id,
                             const std::function<void(const FileRecord&)>& visit) {
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare(db, std::string(kFileColumns) +
                                              " WHERE f.workspace_id=?1 AND f.status!='missing' ORDER BY f.name COLLATE NOCASE"));
  stmt.bind_text(1, workspace_id);
  // One record is refilled for every row, so its strings keep their buffers across rows; the
  // visitor sees each row's values only until the next row.
  FileRecord f;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return ok_status();
    // A mapping failure ends the walk with that error; rows already handed to visit are not
    // undone.
    RETURN_IF_ERROR(map_file_row_into(stmt, f));
    visit(f);
  }
}

Result<std::vector<FileRecord>> load_workspace_files(Database& db, std::string_view workspace_id) {
  std::vector<FileRecord> out;
  // Each record is copied because visit_workspace_files reuses one object; a failure returns no
  // list at all.
  RETURN_IF_ERROR(visit_workspace_files(db, workspace_id, [&out](const FileRecord& f) { out.push_back(f); }));
  return out;
}

Result<FileRecord> get_file(Database& db, std::string_view file_id) {
  // Unlike the workspace listing, there is no status filter here, so a file marked missing is
  // still found.
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare_kept(db, std::string(kFileColumns) + " WHERE f.id=?1"));
  stmt.bind_text(1, file_id);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return error("文件索引不存在，请重新扫描。");
  FileRecord f;
  RETURN_IF_ERROR(map_file_row_into(stmt, f));
  return f;
}

Status store_analysis(Database& db, const FileAnalysis& analysis, std::string_view status,
                      const std::optional<std::string>& extract_error) {
  std::string json;
  serialize_file_analysis(json, analysis);
  ASSIGN_OR_RETURN(Statement upsert,
                   Statement::prepare_kept(db,
                                           "INSERT INTO analysis_results(file_id,json,updated_at) VALUES(?1,?2,?3)\n"
                                           "      ON CONFLICT(file_id) DO UPDATE SET json=excluded.json,"
                                           "updated_at=excluded.updated_at"));
  upsert.bind_text(1, analysis.fileId);
  upsert.bind_text(2, json);
  upsert.bind_text(3, now_rfc3339());
  // The analysis is written before the file's status; if the status update then fails, the new
  // analysis stays stored unless this runs inside a transaction.
  RETURN_IF_ERROR(upsert.run());

  ASSIGN_OR_RETURN(Statement update,
                   Statement::prepare_kept(db, "UPDATE files SET status=?2,extract_error=?3 WHERE id=?1"));
  update.bind_text(1, analysis.fileId);
  update.bind_text(2, status);
  update.bind_optional_text(3, extract_error);
  return update.run();
}

Result<std::optional<IndexedFile>> find_indexed_file(Database& db, std::string_view workspace_id,
                                                     std::string_view path) {
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare_kept(db, "SELECT id,sha256,status FROM files WHERE workspace_id=?1 AND path=?2"));
  stmt.bind_text(1, workspace_id);
  stmt.bind_text(2, path);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  // No row is an empty optional, not an error, so callers can tell a path that is not indexed from
  // a failed query.
  if (!row) return std::optional<IndexedFile>();
  IndexedFile f;
  ASSIGN_OR_RETURN(f.id, stmt.column_text(0));
  ASSIGN_OR_RETURN(f.sha256, stmt.column_text(1));
  ASSIGN_OR_RETURN(f.status, stmt.column_text(2));
  return std::optional<IndexedFile>(std::move(f));
}

Status mark_file_missing(Database& db, std::string_view file_id) {
  // Only the status changes; the row, its sha256 and its stored analysis remain.
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare_kept(db, "UPDATE files SET status='missing' WHERE id=?1"));
  stmt.bind_text(1, file_id);
  return stmt.run();
}

Status delete_file_row(Database& db, std::string_view file_id) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare_kept(db, "DELETE FROM files WHERE id=?1"));
  stmt.bind_text(1, file_id);
  return stmt.run();
}

Result<Statement> prepare_present_files_query(Database& db) {
  // Prepared with prepare rather than prepare_kept, so the caller owns a statement that stays open
  // across next_present_file_row calls and is finalised when it goes.
  return Statement::prepare(db, "SELECT id,path FROM files WHERE workspace_id=?1 AND status!='missing'");
}

Result<std::optional<std::pair<std::string, std::string>>> next_present_file_row(Statement& stmt) {
  using Row = std::optional<std::pair<std::string, std::string>>;
  ASSIGN_OR_RETURN(bool row, stmt.step());
  // The end of the rows is an empty optional; a failed step or a non-text column is an error.
  if (!row) return Row();
  ASSIGN_OR_RETURN(std::string id, stmt.column_text(0));
  ASSIGN_OR_RETURN(std::string path, stmt.column_text(1));
  return Row(std::make_pair(std::move(id), std::move(path)));
}

Result<std::int64_t> query_count_row(Statement& stmt, std::string_view value) {
  // The parameter count is checked before binding, so a query with no placeholder, or with more
  // than one, fails here instead of running.
  if (stmt.parameter_count() != 1) {
    return error("Wrong number of parameters passed to query. Got 1, needed " + std::to_string(stmt.parameter_count()));
  }
  stmt.bind_text(1, value);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return error(kNoRowsMessage);
  // Column 0 must be an integer; a NULL or text result is a type error.
  return stmt.column_int64(0);
}

}  // namespace quorvane
