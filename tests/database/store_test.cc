#include "database/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

#include "database/queries.h"
#include "records/json.h"
#include "records/records.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::TempDir;

// A failed column read comes back as its message in angle brackets, so the mismatch shows in the
// assertion output.
std::string text_of(Database& db, const std::string& sql) {
  Result<Statement> stmt = Statement::prepare(db, sql);
  EXPECT_TRUE(stmt.ok()) << stmt.message();
  Result<bool> row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  Result<std::string> text = stmt->column_text(0);
  return text.ok() ? *text : "<" + text.message() + ">";
}

std::int64_t count_of(Database& db, const std::string& sql) {
  Result<Statement> stmt = Statement::prepare(db, sql);
  EXPECT_TRUE(stmt.ok()) << stmt.message();
  Result<bool> row = stmt->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return *stmt->column_int64(0);
}

TEST(OpenDatabase, CreatesFolderSchemaAndDefaultSettings) {
  TempDir dir;
  // Two missing parent folders check that opening creates the whole chain.
  const std::string path = (dir.path() / "a" / "b" / "quorvane.sqlite").string();
  Result<Database> db = open_database(path);
  ASSERT_TRUE(db.ok()) << db.message();
  EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), 11);
  EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name IN "
                          "('files_workspace','files_hash','transactions_workspace')"),
            3);
  std::string defaults;
  serialize_settings(defaults, default_settings());
  // The stored row must match the serialized defaults exactly.
  EXPECT_EQ(text_of(*db, "SELECT json FROM settings WHERE id=1"), defaults);
  // Pins the serialized defaults, key order included.
  EXPECT_EQ(defaults,
            "{\"aiProvider\":\"heuristic\",\"apiEndpoint\":\"https://api.openai.com/v1/chat/completions\","
            "\"apiKey\":\"\",\"model\":\"gpt-4o-mini\",\"defaultNamingTemplate\":\"{project}_{type}_{version}\","
            "\"suggestMoveFiles\":false,\"scanSubdirectories\":true,\"maxAiTextLength\":2400,\"theme\":\"dark\"}");
  // WAL journal mode is a property of the file, so it reads back on this connection.
  EXPECT_EQ(text_of(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count_of(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(count_of(*db, "PRAGMA synchronous"), 2);  // FULL: the journal relies on durable commits
  EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM transactions"), 0);
}

TEST(OpenDatabase, ReopenKeepsSettingsAndRecreatesADeletedRow) {
  TempDir dir;
  const std::string path = (dir.path() / "quorvane.sqlite").string();
  {
    Result<Database> db = open_database(path);
    ASSERT_TRUE(db.ok());
    // An unparseable settings value; the next open must neither fail nor overwrite it.
    ASSERT_TRUE(db->execute("UPDATE settings SET json='not json' WHERE id=1").ok());
  }
  {
    Result<Database> db = open_database(path);
    ASSERT_TRUE(db.ok()) << db.message();
    EXPECT_EQ(text_of(*db, "SELECT json FROM settings WHERE id=1"), "not json");
    // With the row gone, the next open recreates it from the defaults, so maxAiTextLength reads
    // 2400.
    ASSERT_TRUE(db->execute("DELETE FROM settings").ok());
  }
  Result<Database> db = open_database(path);
  ASSERT_TRUE(db.ok()) << db.message();
  Result<Settings> settings = load_settings(*db);
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(settings->maxAiTextLength, 2400u);
}

TEST(OpenDatabase, MarksUnfinishedTransactionsInterrupted) {
  TempDir dir;
  const std::string path = (dir.path() / "quorvane.sqlite").string();
  {
    Result<Database> db = open_database(path);
    ASSERT_TRUE(db.ok());
    // A workspace row so each transaction's workspace_id satisfies its foreign key.
    ASSERT_TRUE(db->execute("INSERT INTO workspaces(id,name,naming_template,created_at) VALUES('w','n','t','c')").ok());
    for (const char* status : {"executing", "undoing", "applied", "rolled_back", "undone", "interrupted"}) {
      // Each row's id equals its status and the trailing columns are 'old', so every row can be
      // found and its timestamp checked.
      ASSERT_TRUE(db->execute(std::string("INSERT INTO transactions VALUES('") + status + "','w','" + status +
                              "','old','old')")
                      .ok());
    }
  }
  Result<Database> db = open_database(path);
  ASSERT_TRUE(db.ok()) << db.message();
  // Rows left executing or undoing become interrupted, and undoing's updated_at is rewritten.
  EXPECT_EQ(text_of(*db, "SELECT status FROM transactions WHERE id='executing'"), "interrupted");
  EXPECT_EQ(text_of(*db, "SELECT status FROM transactions WHERE id='undoing'"), "interrupted");
  EXPECT_NE(text_of(*db, "SELECT updated_at FROM transactions WHERE id='undoing'"), "old");
  // Rows in the other statuses, interrupted included, keep both status and updated_at.
  for (const char* kept : {"applied", "rolled_back", "undone", "interrupted"}) {
    EXPECT_EQ(text_of(*db, std::string("SELECT status||updated_at FROM transactions WHERE id='") + kept + "'"),
              std::string(kept) + "old");
  }
}

TEST(OpenDatabase, ReportsEachFailingStep) {
  TempDir dir;
  // 4096 bytes of 'x' are not a database header; the failure shows up at the journal step, with
  // SQLite's own text after the prefix.
  const auto not_db = dir.write("garbage.sqlite", std::string(4096, 'x'));
  Result<Database> bad = open_database(not_db.string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.message(), "无法启用数据库日志：file is not a database");

  dir.write("plainfile", "x");
  // The parent is a regular file, so creating the folder fails with ENOTDIR, reported as the
  // prefix plus strerror.
  Result<Database> under_file = open_database((dir.path() / "plainfile" / "quorvane.sqlite").string());
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.message(), std::string("无法创建应用数据目录：") + std::strerror(ENOTDIR));

  const std::string folder = (dir.path() / "folder").string();
  std::filesystem::create_directories(folder);
  // The path is a directory: open fails, and rfind(..., 0) == 0 checks that the message starts
  // with the open prefix and also names the path.
  Result<Database> is_folder = open_database(folder);
  ASSERT_FALSE(is_folder.ok());
  EXPECT_EQ(is_folder.message().rfind("无法打开本地数据库：", 0), 0u) << is_folder.message();
  EXPECT_NE(is_folder.message().find(folder), std::string::npos) << is_folder.message();
}

TEST(OpenDatabase, SchemaConstraintsHold) {
  TempDir dir;
  Result<Database> db = open_database((dir.path() / "quorvane.sqlite").string());
  ASSERT_TRUE(db.ok());
  // settings accepts only the row with id 1.
  EXPECT_FALSE(db->execute("INSERT INTO settings(id,json) VALUES(2,'{}')").ok());
  ASSERT_TRUE(db->execute("INSERT INTO workspaces(id,name,naming_template,created_at) VALUES('w','n','t','c')").ok());
  const std::string insert = "INSERT INTO files(id,workspace_id,path,name,extension,size,sha256,status) VALUES";
  ASSERT_TRUE(db->execute(insert + "('f1','w','/d/Plan.PDF','Plan.PDF','pdf',1,'h','unanalysed')").ok());
  // Paths are unique ignoring ASCII case: /d/plan.pdf collides with /d/Plan.PDF.
  EXPECT_FALSE(db->execute(insert + "('f2','w','/d/plan.pdf','plan.pdf','pdf',1,'h','unanalysed')").ok());
  ASSERT_TRUE(db->execute(insert + "('f3','w','/d/Äb.pdf','Äb.pdf','pdf',1,'h','unanalysed')").ok());
  // Ä and ä are not folded together, so both rows are accepted.
  EXPECT_TRUE(db->execute(insert + "('f4','w','/d/äb.pdf','äb.pdf','pdf',1,'h','unanalysed')").ok());
  ASSERT_TRUE(db->execute("INSERT INTO analysis_results VALUES('f1','{}','t')").ok());
  // Deleting a file also removes its analysis row.
  ASSERT_TRUE(db->execute("DELETE FROM files WHERE id='f1'").ok());
  EXPECT_EQ(count_of(*db, "SELECT COUNT(*) FROM analysis_results"), 0);
  // A workspace that still has files cannot be deleted.
  EXPECT_FALSE(db->execute("DELETE FROM workspaces WHERE id='w'").ok());
}

}  // namespace
}  // namespace quorvane
