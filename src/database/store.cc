#include "database/store.h"


#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "database/durability.h"
#include "database/ids.h"
#include "platform/paths.h"
#include "records/json.h"
#include "records/records.h"
#include "records/text.h"

namespace quorvane {

namespace {

constexpr std::string_view kSchema[] = {
    "PRAGMA foreign_keys=ON;",
    "CREATE TABLE IF NOT EXISTS workspaces(id TEXT PRIMARY KEY,name TEXT NOT NULL,root_path TEXT,"
    "naming_template TEXT NOT NULL,created_at TEXT NOT NULL,is_demo INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS files(id TEXT PRIMARY KEY,workspace_id TEXT NOT NULL REFERENCES workspaces(id),"
    "path TEXT NOT NULL COLLATE NOCASE,name TEXT NOT NULL,extension TEXT NOT NULL,size INTEGER NOT NULL,"
    "created_at TEXT,modified_at TEXT,sha256 TEXT NOT NULL,duplicate_of TEXT,status TEXT NOT NULL,"
    "extract_error TEXT,UNIQUE(workspace_id,path))",
    "CREATE INDEX IF NOT EXISTS files_workspace ON files(workspace_id)",
    "CREATE INDEX IF NOT EXISTS files_hash ON files(workspace_id,sha256)",
    "CREATE TABLE IF NOT EXISTS analysis_results(file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,"
    "json TEXT NOT NULL,updated_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS naming_rules(workspace_id TEXT PRIMARY KEY REFERENCES workspaces(id) ON DELETE CASCADE,"
    "template TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS previews(id TEXT PRIMARY KEY,workspace_id TEXT NOT NULL REFERENCES workspaces(id),"
    "payload TEXT NOT NULL,expires_at TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS transactions(id TEXT PRIMARY KEY,workspace_id TEXT NOT NULL REFERENCES workspaces(id),"
    "status TEXT NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS transactions_workspace ON transactions(workspace_id,created_at)",
    "CREATE TABLE IF NOT EXISTS transaction_items(transaction_id TEXT NOT NULL REFERENCES transactions(id),"
    "item_no INTEGER NOT NULL,file_id TEXT NOT NULL,old_path TEXT NOT NULL,new_path TEXT NOT NULL,"
    "sha256 TEXT NOT NULL,analysis_json TEXT,status TEXT NOT NULL,source_access TEXT,"
    "PRIMARY KEY(transaction_id,item_no))",
    "CREATE TABLE IF NOT EXISTS transaction_directories(transaction_id TEXT NOT NULL REFERENCES transactions(id),"
    "path TEXT NOT NULL,PRIMARY KEY(transaction_id,path))",
    "CREATE TABLE IF NOT EXISTS transaction_entries(transaction_id TEXT NOT NULL REFERENCES transactions(id),"
    "item_no INTEGER NOT NULL,folder TEXT NOT NULL,name TEXT NOT NULL,kind TEXT NOT NULL,device INTEGER,"
    "inode INTEGER,set_aside_from TEXT,PRIMARY KEY(transaction_id,folder,name,kind))",
    "CREATE TABLE IF NOT EXISTS settings(id INTEGER PRIMARY KEY CHECK(id=1),json TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS activity(id TEXT PRIMARY KEY,workspace_id TEXT,kind TEXT NOT NULL,"
    "message TEXT NOT NULL,created_at TEXT NOT NULL)",
};

Status ensure_settings_row(Database& db) {
  {
    ASSIGN_OR_RETURN(Statement query, Statement::prepare(db, "SELECT id FROM settings WHERE id=1"));
    ASSIGN_OR_RETURN(bool row, query.step());
    if (row) {
      RETURN_IF_ERROR(query.column_int64(0));
      return ok_status();
    }
  }
  std::string json;
  serialize_settings(json, default_settings());
  ASSIGN_OR_RETURN(Statement insert, Statement::prepare(db, "INSERT INTO settings(id,json) VALUES(1,?1)"));
  insert.bind_text(1, json);
  return insert.run();
}

// A store written before items kept the access of their files gains the column, empty for the
// items it holds already.
Status add_source_access(Database& db) {
  {
    ASSIGN_OR_RETURN(Statement columns, Statement::prepare(db, "SELECT 1 FROM pragma_table_info('transaction_items') "
                                                               "WHERE name='source_access'"));
    ASSIGN_OR_RETURN(bool present, columns.step());
    if (present) return ok_status();
  }
  return db.execute("ALTER TABLE transaction_items ADD COLUMN source_access TEXT");
}

// A store written before items kept the file systems of their folders gains the two columns, empty
// for the items it holds already, and one written before entry records kept an entry's size,
// whether its move removed its source and how a source left to settle settles gains those (a new
// store gains them here too).
Status add_folder_disks(Database& db) {
  constexpr std::tuple<const char*, const char*, const char*> kColumns[] = {
      {"transaction_items", "old_folder_disk", "ALTER TABLE transaction_items ADD COLUMN old_folder_disk TEXT"},
      {"transaction_items", "new_folder_disk", "ALTER TABLE transaction_items ADD COLUMN new_folder_disk TEXT"},
      {"transaction_entries", "size", "ALTER TABLE transaction_entries ADD COLUMN size INTEGER"},
      {"transaction_entries", "source_removed",
       "ALTER TABLE transaction_entries ADD COLUMN source_removed INTEGER NOT NULL DEFAULT 0"},
      {"transaction_entries", "mtime_ns", "ALTER TABLE transaction_entries ADD COLUMN mtime_ns INTEGER"},
      {"transaction_entries", "ctime_ns", "ALTER TABLE transaction_entries ADD COLUMN ctime_ns INTEGER"},
      {"transaction_entries", "settle_after", "ALTER TABLE transaction_entries ADD COLUMN settle_after INTEGER"},
      {"transaction_entries", "activity_kind", "ALTER TABLE transaction_entries ADD COLUMN activity_kind TEXT"},
      {"transaction_entries", "settled_as", "ALTER TABLE transaction_entries ADD COLUMN settled_as TEXT"},
  };
  for (const auto& [table, column, add] : kColumns) {
    {
      ASSIGN_OR_RETURN(Statement columns, Statement::prepare(db, "SELECT 1 FROM pragma_table_info(?2) WHERE name=?1"));
      columns.bind_text(1, column);
      columns.bind_text(2, table);
      ASSIGN_OR_RETURN(bool present, columns.step());
      if (present) continue;
    }
    RETURN_IF_ERROR(db.execute(add));
  }
  return ok_status();
}

Status mark_interrupted(Database& db) {
  ASSIGN_OR_RETURN(Statement update,
                   Statement::prepare(db, "UPDATE transactions SET status='interrupted',updated_at=?1 "
                                          "WHERE status='executing' OR status='undoing'"));
  update.bind_text(1, now_rfc3339());
  return update.run();
}

// The store holds the paths, names and titles of the user's documents: owner only. The file is
// made 0600 before the library opens it, and the library gives its -wal and -shm files the main
// file's mode; files an earlier run left wider are narrowed. A store reached through a link is
// the file the link resolves to, with its log files beside it; a link that resolves to nothing
// is refused, as the library would create a file of the default mode at its target.
Status keep_store_private(const std::string& path) {
  ASSIGN_OR_RETURN(const std::string file, make_store_file(path));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (Status narrowed = restrict_file_to_owner(file + suffix); !narrowed.ok()) {
      return error("本地数据库不可用：" + file + suffix + " 无法设为仅本人可读：" + narrowed.message());
    }
  }
  return ok_status();
}

Error with_sentence(const char* sentence, const Status& cause) {
  return error(std::string(sentence) + cause.message());
}

}  // namespace

Result<std::string> make_store_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    Result<std::string> target = canonical_path(path);
    if (!target.ok()) return error("本地数据库不可用：" + path + " 是无法解析的链接：" + target.message());
    return target;
  }
  // A failure here is the opening's to word: it meets the same cause.
  (void)create_private_file(path);
  return path;
}

Result<Database> open_database(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (Status made = make_private_folders(parent.string()); !made.ok()) {
      return error("无法创建应用数据目录：" + made.message());
    }
  }

  if (path.find('\0') != std::string::npos) return error("无法打开本地数据库：path contains a NUL character");
  if (!is_valid_utf8(path)) return error("无法打开本地数据库：path is not valid Unicode");

  RETURN_IF_ERROR(keep_store_private(path));

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database db(raw);  // closes the handle on every way out, a failed open included
  if (rc != SQLITE_OK) {
    std::string cause = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    if ((rc & 0xFF) == SQLITE_CANTOPEN) cause += ": " + path;
    return error("无法打开本地数据库：" + cause);
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return error("无法打开本地数据库：" + db.last_error());

  if (Status s = db.execute("PRAGMA journal_mode=WAL;"); !s.ok()) return with_sentence("无法启用数据库日志：", s);
  // The log is cut back once a checkpoint has written it into the store, so it does not keep the
  // size of its busiest moment on disk.
  use_default_log(db);
  // Every commit is durable before it answers; the jobs relax this only inside their own sections.
  // It is the library's default here too, so a failed switch changes nothing.
  (void)db.execute("PRAGMA synchronous=FULL;");

  for (std::string_view statement : kSchema) {
    if (Status s = db.execute(statement); !s.ok()) return with_sentence("无法初始化本地数据库：", s);
  }
  if (Status s = add_source_access(db); !s.ok()) return with_sentence("无法初始化本地数据库：", s);
  if (Status s = add_folder_disks(db); !s.ok()) return with_sentence("无法初始化本地数据库：", s);

  RETURN_IF_ERROR(ensure_settings_row(db));
  RETURN_IF_ERROR(mark_interrupted(db));
  return db;
}

}  // namespace quorvane

namespace quorvane {

Result<Database> open_store_connection(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw);
  if (rc != SQLITE_OK) {
    return error("无法打开本地数据库：" + std::string(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return error("无法打开本地数据库：" + db.last_error());
  (void)db.execute("PRAGMA synchronous=FULL;");
  return db;
}

}  // namespace quorvane
