/*
 * Exercises the query layer directly against a StoreFixture, covering workspaces, settings, the
 * activity log, file listings, analyses and the lookups used while scanning. QueriesTest adds
 * workspaces through insert_workspace. It inserts file rows with raw SQL, so tests can set a
 * status or unusual values without running a scan. Tests then read through the query functions
 * while holding the store lock, and compare them with counts or raw rows. Several tests corrupt
 * rows on purpose to check which bad values fail a read and which are read as absent.
 */
#include "database/queries.h"

#include <gtest/gtest.h>

#include "records/json.h"
#include "support/analyses.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

using testing::StoreFixture;

// Builds an analysis whose title and suggested name follow the given title, so that two stored
// versions can be told apart.
FileAnalysis sample_analysis(const std::string& file_id, const std::string& title) {
  FileAnalysis a = testing::make_analysis(file_id, "a.pdf");
  a.title = title;
  a.suggestedName = title + ".pdf";
  return a;
}

class QueriesTest : public ::testing::Test {
 protected:
  std::string add_workspace() {
    auto guard = store.lock();
    Result<Workspace> w = insert_workspace(guard.db(), "W", std::nullopt, false);
    EXPECT_TRUE(w.ok()) << w.message();
    return w->id;
  }
  // The SQL is built by concatenation, so ids and names must not contain quotes. Each path is
  // /root/ plus the name, and the status defaults to unanalysed.
  void add_file(const std::string& ws, const std::string& id, const std::string& name,
                const std::string& status = "unanalysed") {
    store.exec("INSERT INTO files(id,workspace_id,path,name,extension,size,sha256,status) VALUES('" + id + "','" + ws +
               "','/root/" + name + "','" + name + "','pdf',7,'h','" + status + "')");
  }
  StoreFixture store;
};

TEST_F(QueriesTest, WorkspaceNamesAreTrimmedAndBounded) {
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "项";
  struct Case {
    std::string in;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"\u3000项目\u3000", "项目"},
      {" a  b\t", "a  b"},
      {" \t\u3000 ", nullptr},
      {"", nullptr},
      {eighty + "项", nullptr},
  };
  auto guard = store.lock();
  for (const auto& c : cases) {
    Result<Workspace> w = insert_workspace(guard.db(), c.in, std::nullopt, false);
    if (c.stored == nullptr) {
      ASSERT_FALSE(w.ok()) << c.in;
      EXPECT_EQ(w.message(), "Workspace 名称应为 1–80 个字符。");
    } else {
      ASSERT_TRUE(w.ok()) << w.message();
      EXPECT_EQ(w->name, c.stored);
      EXPECT_EQ(get_workspace(guard.db(), w->id)->name, c.stored);
    }
  }
  // Exactly 80 characters are accepted, and the root path and demo flag round-trip through the
  // row.
  Result<Workspace> w80 = insert_workspace(guard.db(), eighty, std::string("/x"), true);
  ASSERT_TRUE(w80.ok());
  Result<Workspace> back = get_workspace(guard.db(), w80->id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->rootPath, std::optional<std::string>("/x"));
  EXPECT_TRUE(back->isDemo);
  EXPECT_EQ(get_workspace(guard.db(), "nope").message(), "Workspace 不存在。");
}

TEST_F(QueriesTest, NewWorkspaceTakesTheCurrentDefaultTemplate) {
  auto guard = store.lock();
  Result<Workspace> first = insert_workspace(guard.db(), "one", std::nullopt, false);
  Settings s = *load_settings(guard.db());
  s.defaultNamingTemplate = "{title}";
  ASSERT_TRUE(store_settings(guard.db(), s).ok());
  Result<Workspace> second = insert_workspace(guard.db(), "two", std::nullopt, false);
  // The first workspace keeps the template it was created with; only later workspaces take the
  // changed default.
  EXPECT_EQ(get_workspace(guard.db(), first->id)->namingTemplate, "{project}_{type}_{version}");
  EXPECT_EQ(second->namingTemplate, "{title}");
  // The template is also written to naming_rules for the new workspace.
  EXPECT_EQ(*query_single_text(guard.db(), "SELECT template FROM naming_rules WHERE workspace_id=?1", second->id),
            "{title}");
  Result<std::vector<Workspace>> all = load_workspaces(guard.db());
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, second->id);  // newest first
}

TEST_F(QueriesTest, UnreadableSettingsRefuseWorkspaceCreation) {
  // A number where a string is expected makes the settings unreadable. Creation then fails with
  // the format-error prefix and inserts nothing.
  store.exec("UPDATE settings SET json='{\"aiProvider\":1}' WHERE id=1");
  auto guard = store.lock();
  Result<Workspace> w = insert_workspace(guard.db(), "x", std::nullopt, false);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.message().rfind("设置格式有误：", 0), 0u) << w.message();
  EXPECT_TRUE(load_workspaces(guard.db())->empty());
}

TEST_F(QueriesTest, SettingsKeepTheApiKeyOutOfTheRow) {
  auto guard = store.lock();
  Settings s = *load_settings(guard.db());
  s.apiKey = "sk-secret-123";
  ASSERT_TRUE(store_settings(guard.db(), s).ok());
  const std::string row = *query_single_text(guard.db(), "SELECT json FROM settings WHERE id=?1", "1");
  // The key is not stored as given in the row, yet load_settings returns it unchanged.
  EXPECT_EQ(row.find("sk-secret-123"), std::string::npos) << row;
  EXPECT_EQ(load_settings(guard.db())->apiKey, "sk-secret-123");

  // A plain key stored earlier is read as it is; one that no longer unprotects reads as none.
  s.apiKey = "";
  std::string json;
  serialize_settings(json, s);
  // Locates the empty key field in freshly serialized settings, so that a chosen raw value can be
  // spliced in.
  const std::string key_field = "\"apiKey\":\"\"";
  const auto at = json.find(key_field);
  for (const auto& [stored, expected] : {std::pair<std::string, std::string>{"plain-key", "plain-key"}}) {
    std::string text = json;
    text.replace(at, key_field.size(), "\"apiKey\":\"" + stored + "\"");
    Result<Statement> up = Statement::prepare(guard.db(), "UPDATE settings SET json=?1 WHERE id=1");
    up->bind_text(1, text);
    ASSERT_TRUE(up->run().ok());
    EXPECT_EQ(load_settings(guard.db())->apiKey, expected);
  }
  std::string tampered = row;
  // 10 is the length of the "apiKey":" prefix, so pos points at the first character of the stored
  // key. Flipping the character three places before its closing quote corrupts the protected
  // value.
  const auto pos = row.find("\"apiKey\":\"") + 10;
  const auto end = row.find('"', pos);
  tampered[end - 3] = tampered[end - 3] == 'A' ? 'B' : 'A';
  Result<Statement> up = Statement::prepare(guard.db(), "UPDATE settings SET json=?1 WHERE id=1");
  up->bind_text(1, tampered);
  ASSERT_TRUE(up->run().ok());
  Result<Settings> loaded = load_settings(guard.db());
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  // The corrupted key reads as empty, while the rest of the settings still load.
  EXPECT_EQ(loaded->apiKey, "");
  EXPECT_EQ(loaded->model, "gpt-4o-mini");
}

TEST_F(QueriesTest, SettingsTrailingTextAndMissingRow) {
  auto guard = store.lock();
  std::string json;
  serialize_settings(json, default_settings());
  // Whitespace after the JSON is accepted; any other trailing text fails the load.
  for (const auto& [suffix, ok] : {std::pair<std::string, bool>{" \n\r\t", true}, {" x", false}}) {
    Result<Statement> up = Statement::prepare(guard.db(), "UPDATE settings SET json=?1 WHERE id=1");
    up->bind_text(1, json + suffix);
    ASSERT_TRUE(up->run().ok());
    EXPECT_EQ(load_settings(guard.db()).ok(), ok) << suffix;
  }
  ASSERT_TRUE(guard.db().execute("DELETE FROM settings").ok());
  EXPECT_EQ(load_settings(guard.db()).message(), "Query returned no rows");
  // A save recreates the row rather than storing nothing.
  ASSERT_TRUE(store_settings(guard.db(), default_settings()).ok());
  EXPECT_TRUE(load_settings(guard.db()).ok());
}

TEST_F(QueriesTest, ActivityIsNewestFirstAndCapped) {
  const std::string ws = add_workspace();
  auto guard = store.lock();
  // Odd i gets the workspace and even i gets none, giving 125 of each out of 250. The unfiltered
  // list stops at 200, starting with the newest entry, m249.
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(insert_activity(guard.db(), i % 2 ? std::optional<std::string>(ws) : std::nullopt, "scan",
                                "m" + std::to_string(i))
                    .ok());
  }
  Result<std::vector<ActivityEntry>> all = load_activity(guard.db(), std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 200u);
  EXPECT_EQ(all->front().message, "m249");
  Result<std::vector<ActivityEntry>> mine = load_activity(guard.db(), ws);
  ASSERT_EQ(mine->size(), 125u);
  for (const auto& e : *mine) EXPECT_EQ(e.workspaceId, std::optional<std::string>(ws));
}

TEST_F(QueriesTest, FileListOrderAndMissingRows) {
  const std::string ws = add_workspace();
  add_file(ws, "1", "b.pdf");
  add_file(ws, "2", "A.pdf");
  add_file(ws, "3", "c.txt");
  add_file(ws, "4", "项目.docx");
  add_file(ws, "5", "gone.pdf", "missing");
  auto guard = store.lock();
  Result<std::vector<FileRecord>> files = load_workspace_files(guard.db(), ws);
  ASSERT_TRUE(files.ok()) << files.message();
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.name);
  // The missing row is left out, A sorts before b ignoring case, and the non-ASCII name comes
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{"A.pdf", "b.pdf", "c.txt", "项目.docx"}));
  EXPECT_EQ(get_file(guard.db(), "5")->status, "missing");
  EXPECT_EQ(get_file(guard.db(), "zzz").message(), "文件索引不存在，请重新扫描。");
  EXPECT_TRUE(load_workspace_files(guard.db(), "unknown")->empty());
}

TEST_F(QueriesTest, AnalysesStoreOnceAndUnreadableOnesReadAsNone) {
  const std::string ws = add_workspace();
  add_file(ws, "f", "a.pdf");
  add_file(ws, "g", "b.pdf");
  auto guard = store.lock();
  // A second store for the same file replaces the first: one row remains, with the later title and
  // status and the extract error cleared.
  ASSERT_TRUE(store_analysis(guard.db(), sample_analysis("f", "one"), "parse_failed", std::string("bad")).ok());
  ASSERT_TRUE(store_analysis(guard.db(), sample_analysis("f", "two"), "suggested", std::nullopt).ok());
  Result<FileRecord> f = get_file(guard.db(), "f");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->analysis.has_value());
  EXPECT_EQ(f->analysis->title, "two");
  EXPECT_EQ(f->status, "suggested");
  EXPECT_EQ(f->extractError, std::nullopt);
  EXPECT_EQ(*query_single_text(guard.db(), "SELECT COUNT(*)||'' FROM analysis_results WHERE file_id=?1", "f"), "1");

  // A row whose JSON is cut short makes g read as having no analysis, without failing the whole
  // listing.
  ASSERT_TRUE(guard.db().execute("INSERT INTO analysis_results VALUES('g','{\"fileId\":\"g\"','t')").ok());
  Result<std::vector<FileRecord>> files = load_workspace_files(guard.db(), ws);
  ASSERT_TRUE(files.ok()) << files.message();
  EXPECT_FALSE((*files)[1].analysis.has_value());

  Status foreign = store_analysis(guard.db(), sample_analysis("nofile", "x"), "suggested", std::nullopt);
  // An analysis for a file that does not exist is refused by the foreign key, and its message is
  // passed through.
  EXPECT_EQ(foreign.message(), "FOREIGN KEY constraint failed");
}

TEST_F(QueriesTest, EachListedFileKeepsNothingOfTheRowReadBeforeIt) {
  const std::string ws = add_workspace();
  add_file(ws, "1", "a.pdf");
  add_file(ws, "2", "b.pdf");
  add_file(ws, "3", "c.pdf");
  add_file(ws, "4", "d.pdf");
  // Row 1 fills every optional column, so row 2, read right after it, shows whether any value is
  // carried over between rows.
  store.exec("UPDATE files SET created_at='2026-01-01T00:00:00+00:00',duplicate_of='2',extract_error='bad' WHERE id='1'");
  {
    auto guard = store.lock();
    ASSERT_TRUE(store_analysis(guard.db(), sample_analysis("1", "first"), "suggested", std::string("bad")).ok());
    ASSERT_TRUE(store_analysis(guard.db(), sample_analysis("4", "fourth"), "suggested", std::nullopt).ok());
  }
  // Bytes that are not UTF-8 read as no analysis, like any text that does not read as one.
  store.exec("INSERT INTO analysis_results VALUES('3',CAST(X'7B2266696C654964223A22FF227D' AS TEXT),'t')");
  auto guard = store.lock();
  Result<std::vector<FileRecord>> files = load_workspace_files(guard.db(), ws);
  ASSERT_TRUE(files.ok()) << files.message();
  ASSERT_EQ(files->size(), 4u);
  const FileRecord& a = (*files)[0];
  const FileRecord& b = (*files)[1];
  EXPECT_EQ(a.analysis->title, "first");
  EXPECT_EQ(a.duplicateOf, "2");
  EXPECT_EQ(b.id, "2");
  EXPECT_EQ(b.name, "b.pdf");
  EXPECT_FALSE(b.analysis.has_value());
  EXPECT_EQ(b.createdAt, std::nullopt);
  EXPECT_EQ(b.duplicateOf, std::nullopt);
  EXPECT_EQ(b.extractError, std::nullopt);
  EXPECT_FALSE((*files)[2].analysis.has_value());
  EXPECT_EQ((*files)[3].analysis->title, "fourth");
  // The listed record and a single get of the same file serialize identically.
  EXPECT_EQ(to_json(serialize_file_record, *get_file(guard.db(), "1")), to_json(serialize_file_record, a));
}

TEST_F(QueriesTest, RowsOfTheWrongTypeFailTheRead) {
  const std::string ws = add_workspace();
  add_file(ws, "f", "a.pdf");
  // Text in an integer column fails the read with the column's name and index.
  store.exec("UPDATE files SET size='big' WHERE id='f'");
  store.exec("UPDATE workspaces SET is_demo=2");
  auto guard = store.lock();
  Result<FileRecord> f = get_file(guard.db(), "f");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.message(), "Invalid column type Text at index: 5, name: size");
  // An is_demo of 2 is read as true rather than refused.
  EXPECT_TRUE(get_workspace(guard.db(), ws)->isDemo);
}

TEST_F(QueriesTest, IndexLookupsForTheScan) {
  const std::string ws = add_workspace();
  add_file(ws, "f", "Plan.PDF");
  add_file(ws, "u", "Über.pdf");
  auto guard = store.lock();
  // Path lookup ignores only ASCII case: /ROOT/plan.pdf finds Plan.PDF, while a lowercase ü does
  // not find Ü.
  Result<std::optional<IndexedFile>> hit = find_indexed_file(guard.db(), ws, "/ROOT/plan.pdf");
  ASSERT_TRUE(hit.ok());
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((*hit)->id, "f");
  EXPECT_FALSE(find_indexed_file(guard.db(), ws, "/root/über.pdf")->has_value());

  ASSERT_TRUE(mark_file_missing(guard.db(), "f").ok());
  // A file marked missing is still found by path, with its new status.
  EXPECT_EQ((*find_indexed_file(guard.db(), ws, "/root/Plan.PDF"))->status, "missing");

  Result<Statement> present = prepare_present_files_query(guard.db());
  ASSERT_TRUE(present.ok());
  present->bind_text(1, ws);
  std::vector<std::string> ids;
  // Steps through the present-file rows until an empty optional. Only u remains, since f is now
  // missing.
  for (;;) {
    auto row = next_present_file_row(*present);
    ASSERT_TRUE(row.ok());
    if (!row->has_value()) break;
    ids.push_back((*row)->first);
  }
  EXPECT_EQ(ids, std::vector<std::string>{"u"});

  Result<Statement> count = Statement::prepare(
      guard.db(),
      "SELECT COUNT(*) FROM transactions WHERE workspace_id=?1 AND status IN ('applied','interrupted','undoing','executing')");
  // query_count_row reads the single count column of the first row.
  EXPECT_EQ(*query_count_row(*count, ws), 0);
  Result<Statement> none = Statement::prepare(guard.db(), "SELECT 1 WHERE ?1 = 'x'");
  // When there is no row at all, it fails instead of returning 0.
  EXPECT_EQ(query_count_row(*none, "y").message(), "Query returned no rows");
}

}  // namespace
}  // namespace quorvane
