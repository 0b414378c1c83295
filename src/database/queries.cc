#include "database/queries.h"

#include "database/ids.h"
#include "platform/secret.h"
#include "records/json.h"
#include "records/text.h"

namespace quorvane {

namespace {

constexpr const char* kWorkspaceColumns = "SELECT id,name,root_path,naming_template,created_at,is_demo FROM workspaces";
constexpr const char* kFileColumns =
    "SELECT id,workspace_id,path,name,extension,size,created_at,modified_at,sha256,duplicate_of,status,extract_error "
    "FROM files";

Result<Workspace> map_workspace_row(const Statement& row) {
  Workspace w;
  ASSIGN_OR_RETURN(w.id, row.column_text(0));
  ASSIGN_OR_RETURN(w.name, row.column_text(1));
  ASSIGN_OR_RETURN(w.rootPath, row.column_optional_text(2));
  ASSIGN_OR_RETURN(w.namingTemplate, row.column_text(3));
  ASSIGN_OR_RETURN(w.createdAt, row.column_text(4));
  ASSIGN_OR_RETURN(std::int64_t demo, row.column_int64(5));
  w.isDemo = demo != 0;
  return w;
}

Result<ActivityEntry> map_activity_row(const Statement& row) {
  ActivityEntry e;
  ASSIGN_OR_RETURN(e.id, row.column_text(0));
  ASSIGN_OR_RETURN(e.workspaceId, row.column_optional_text(1));
  ASSIGN_OR_RETURN(e.kind, row.column_text(2));
  ASSIGN_OR_RETURN(e.message, row.column_text(3));
  ASSIGN_OR_RETURN(e.createdAt, row.column_text(4));
  return e;
}

// The stored analysis of a file; an unreadable one counts as none.
Result<std::optional<FileAnalysis>> load_analysis(Database& db, const std::string& file_id) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT json FROM analysis_results WHERE file_id=?1"));
  stmt.bind_text(1, file_id);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<FileAnalysis>();
  ASSIGN_OR_RETURN(std::string json, stmt.column_text(0));
  Result<FileAnalysis> analysis = visit_file_analysis_json_map(json);
  if (!analysis.ok()) return std::optional<FileAnalysis>();
  return std::optional<FileAnalysis>(std::move(analysis).value());
}

Result<FileRecord> map_file_row(Database& db, const Statement& row) {
  FileRecord f;
  ASSIGN_OR_RETURN(f.id, row.column_text(0));
  ASSIGN_OR_RETURN(f.analysis, load_analysis(db, f.id));
  ASSIGN_OR_RETURN(f.workspaceId, row.column_text(1));
  ASSIGN_OR_RETURN(f.path, row.column_text(2));
  ASSIGN_OR_RETURN(f.name, row.column_text(3));
  ASSIGN_OR_RETURN(f.extension, row.column_text(4));
  ASSIGN_OR_RETURN(std::int64_t size, row.column_int64(5));
  f.size = static_cast<std::uint64_t>(size);
  ASSIGN_OR_RETURN(f.createdAt, row.column_optional_text(6));
  ASSIGN_OR_RETURN(f.modifiedAt, row.column_optional_text(7));
  ASSIGN_OR_RETURN(f.sha256, row.column_text(8));
  ASSIGN_OR_RETURN(f.duplicateOf, row.column_optional_text(9));
  ASSIGN_OR_RETURN(f.status, row.column_text(10));
  ASSIGN_OR_RETURN(f.extractError, row.column_optional_text(11));
  return f;
}

}  // namespace

Result<Workspace> get_workspace(Database& db, std::string_view id) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, std::string(kWorkspaceColumns) + " WHERE id=?1"));
  stmt.bind_text(1, id);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return error("Workspace 不存在。");
  return map_workspace_row(stmt);
}

Result<std::vector<Workspace>> load_workspaces(Database& db) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, std::string(kWorkspaceColumns) + " ORDER BY created_at DESC"));
  std::vector<Workspace> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    ASSIGN_OR_RETURN(Workspace w, map_workspace_row(stmt));
    out.push_back(std::move(w));
  }
}

Result<Workspace> insert_workspace(Database& db, std::string_view name, const std::optional<std::string>& root_path,
                                   bool is_demo) {
  const std::string_view trimmed = trim_white_space(name);
  const std::size_t length = count_code_points(trimmed);
  if (length == 0 || length > 80) return error("Workspace 名称应为 1–80 个字符。");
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
  RETURN_IF_ERROR(insert.run());

  ASSIGN_OR_RETURN(Statement rule, Statement::prepare(db, "INSERT INTO naming_rules(workspace_id,template) VALUES(?1,?2)"));
  rule.bind_text(1, w.id);
  rule.bind_text(2, w.namingTemplate);
  RETURN_IF_ERROR(rule.run());
  return w;
}

Result<Settings> load_settings(Database& db) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT json FROM settings WHERE id=1"));
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return error(kNoRowsMessage);
  ASSIGN_OR_RETURN(std::string json, stmt.column_text(0));
  Result<Settings> decoded = visit_settings_json_map(json);
  if (!decoded.ok()) return error("设置格式有误：" + decoded.message());
  Settings settings = std::move(decoded).value();
  if (is_protected_secret(settings.apiKey)) {
    // A key that no longer unprotects (another account, a lost key file) must not block the
    // rest of the settings: it reads as no key, and the user can enter it again.
    Result<std::string> plain = unprotect_secret(settings.apiKey);
    settings.apiKey = plain.ok() ? std::move(plain).value() : std::string();
  }
  return settings;
}

Status store_settings(Database& db, const Settings& settings) {
  Settings stored = settings;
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
  std::vector<ActivityEntry> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    ASSIGN_OR_RETURN(ActivityEntry e, map_activity_row(stmt));
    out.push_back(std::move(e));
  }
}

Result<std::vector<FileRecord>> load_workspace_files(Database& db, std::string_view workspace_id) {
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare(db, std::string(kFileColumns) +
                                              " WHERE workspace_id=?1 AND status!='missing' ORDER BY name COLLATE NOCASE"));
  stmt.bind_text(1, workspace_id);
  std::vector<FileRecord> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return out;
    ASSIGN_OR_RETURN(FileRecord f, map_file_row(db, stmt));
    out.push_back(std::move(f));
  }
}

Result<FileRecord> get_file(Database& db, std::string_view file_id) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, std::string(kFileColumns) + " WHERE id=?1"));
  stmt.bind_text(1, file_id);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return error("文件索引不存在，请重新扫描。");
  return map_file_row(db, stmt);
}

Status store_analysis(Database& db, const FileAnalysis& analysis, std::string_view status,
                      const std::optional<std::string>& extract_error) {
  std::string json;
  serialize_file_analysis(json, analysis);
  ASSIGN_OR_RETURN(Statement upsert,
                   Statement::prepare(db, "INSERT INTO analysis_results(file_id,json,updated_at) VALUES(?1,?2,?3)\n"
                                          "      ON CONFLICT(file_id) DO UPDATE SET json=excluded.json,"
                                          "updated_at=excluded.updated_at"));
  upsert.bind_text(1, analysis.fileId);
  upsert.bind_text(2, json);
  upsert.bind_text(3, now_rfc3339());
  RETURN_IF_ERROR(upsert.run());

  ASSIGN_OR_RETURN(Statement update, Statement::prepare(db, "UPDATE files SET status=?2,extract_error=?3 WHERE id=?1"));
  update.bind_text(1, analysis.fileId);
  update.bind_text(2, status);
  update.bind_optional_text(3, extract_error);
  return update.run();
}

Result<std::optional<IndexedFile>> find_indexed_file(Database& db, std::string_view workspace_id,
                                                     std::string_view path) {
  ASSIGN_OR_RETURN(Statement stmt,
                   Statement::prepare(db, "SELECT id,sha256,status FROM files WHERE workspace_id=?1 AND path=?2"));
  stmt.bind_text(1, workspace_id);
  stmt.bind_text(2, path);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<IndexedFile>();
  IndexedFile f;
  ASSIGN_OR_RETURN(f.id, stmt.column_text(0));
  ASSIGN_OR_RETURN(f.sha256, stmt.column_text(1));
  ASSIGN_OR_RETURN(f.status, stmt.column_text(2));
  return std::optional<IndexedFile>(std::move(f));
}

Status mark_file_missing(Database& db, std::string_view file_id) {
  ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "UPDATE files SET status='missing' WHERE id=?1"));
  stmt.bind_text(1, file_id);
  return stmt.run();
}

Result<Statement> prepare_present_files_query(Database& db) {
  return Statement::prepare(db, "SELECT id,path FROM files WHERE workspace_id=?1 AND status!='missing'");
}

Result<std::optional<std::pair<std::string, std::string>>> next_present_file_row(Statement& stmt) {
  using Row = std::optional<std::pair<std::string, std::string>>;
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return Row();
  ASSIGN_OR_RETURN(std::string id, stmt.column_text(0));
  ASSIGN_OR_RETURN(std::string path, stmt.column_text(1));
  return Row(std::make_pair(std::move(id), std::move(path)));
}

Result<std::int64_t> query_count_row(Statement& stmt, std::string_view value) {
  if (stmt.parameter_count() != 1) {
    return error("Wrong number of parameters passed to query. Got 1, needed " + std::to_string(stmt.parameter_count()));
  }
  stmt.bind_text(1, value);
  ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return error(kNoRowsMessage);
  return stmt.column_int64(0);
}

}  // namespace quorvane
