/*
 * Tests create_preview and its helpers against a JournalFixture workspace. Limits on the selection
 * are checked before any SQL is touched, and every refusal stores nothing. The kind of each item
 * follows its name, its folder and the move choice. A conflict marks only its own item, with a
 * suggested free name, while the preview is still stored with a snapshot of each file and about
 * ten minutes to live. Untouched records the folder's entries and the file index before a call, so
 * each test can show that a preview never changes either.
 */
#include "transactions/preview.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "database/ids.h"
#include "journal_fixture.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::JournalFixture;
using testing::TempDir;

// Prefixes of conflict messages; when a free name is found, the suggestion note follows them.
constexpr const char* kExists = "目标文件已存在，不能覆盖。";
constexpr const char* kSameTarget = "多个所选文件指向同一目标路径。";

// Runs create_preview on the fixture's own connection while holding its lock.
Result<Preview> preview(JournalFixture& fx, const std::vector<std::string>& ids, bool move_files) {
  auto guard = fx.lock();
  return create_preview(guard.db(), fx.workspace_id, ids, move_files);
}

// Everything a preview must leave alone: the folder's entries and the file index with its analyses.
struct Untouched {
  // The snapshot is taken when the object is built, so it must be built after the setup and before
  // the call being checked.
  explicit Untouched(JournalFixture& fx)
      : fx(fx), tree(testing::tree(fx.root)), index(rows()) {}
  // File rows (5 columns) and analysis rows (2 columns) share one vector, each sorted by id so the
  // comparison does not depend on the order rows come back.
  std::vector<std::string> rows() {
    std::vector<std::string> out = fx.rows("SELECT id,workspace_id,path,name,status FROM files ORDER BY id", 5);
    for (std::string& r : fx.rows("SELECT file_id,json FROM analysis_results ORDER BY file_id", 2)) out.push_back(r);
    return out;
  }
  void check() {
    EXPECT_EQ(testing::tree(fx.root), tree);
    EXPECT_EQ(rows(), index);
  }
  JournalFixture& fx;
  std::set<std::string> tree;
  std::vector<std::string> index;
};

std::string previews_stored(JournalFixture& fx) { return fx.scalar("SELECT COUNT(*) FROM previews"); }

// The authorizer callback runs on every access SQLite checks while a statement is prepared on this
// connection, so a count above zero means the store was read. Selections of 0 and of 1001 ids must
// fail with no count, while 1000 unknown ids get past the bound and fail on lookup.
TEST(CreatePreview, BoundsAreCheckedBeforeTheStoreIsRead) {
  JournalFixture fx;
  int store_reads = 0;
  auto guard = fx.lock();
  sqlite3_set_authorizer(
      guard.db().handle(),
      [](void* reads, int, const char*, const char*, const char*, const char*) {
        ++*static_cast<int*>(reads);
        return SQLITE_OK;
      },
      &store_reads);
  std::vector<std::string> ids;
  // 1001 fresh ids that were never inserted; each case takes the first `count` of them.
  for (int i = 0; i < 1001; ++i) ids.push_back(new_id());
  struct Case {
    std::size_t count;
    const char* message;
    bool reads_store;
  } cases[] = {
      {0, "请先选择至少一个文件。", false},
      {1001, "单次最多整理 1000 个文件，请分批操作。", false},
      {1000, "文件索引不存在，请重新扫描。", true},
  };
  for (const Case& c : cases) {
    store_reads = 0;
    const std::vector<std::string> selection(ids.begin(), ids.begin() + static_cast<long>(c.count));
    Result<Preview> p = create_preview(guard.db(), fx.workspace_id, selection, false);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.message(), c.message);
    EXPECT_EQ(store_reads > 0, c.reads_store) << c.count;
  }
  // The authorizer holds a pointer to the local counter, so it is removed before the test returns.
  sqlite3_set_authorizer(guard.db().handle(), nullptr, nullptr);
}

// Sets up one file of each refused kind: foreign belongs to a copied workspace 'other', missing
// has status 'missing', vanished is deleted from disk, and real.pdf becomes a symlink to the moved
// file.
TEST(CreatePreview, RefusalsStoreNothing) {
  JournalFixture fx;
  const std::string a = fx.add_file("a.pdf", "A", "甲.pdf");
  const std::string b = fx.add_file("b.pdf", "B", "乙.pdf");
  const std::string foreign = fx.add_file("foreign.pdf", "F", "外.pdf");
  const std::string missing = fx.add_file("missing.pdf", "M", "缺.pdf");
  const std::string vanished = fx.add_file("vanished.pdf", "V", "失.pdf");
  const std::string linked = fx.add_file("real.pdf", "R", "链.pdf");
  fx.exec("INSERT INTO workspaces(id,name,root_path,naming_template,created_at,is_demo) "
          "SELECT 'other',name,root_path,naming_template,created_at,0 FROM workspaces");
  fx.exec("UPDATE files SET workspace_id='other' WHERE id='" + foreign + "'");
  fx.exec("UPDATE files SET status='missing' WHERE id='" + missing + "'");
  fs::remove(fx.at("vanished.pdf"));
  fs::rename(fx.at("real.pdf"), fx.at("elsewhere.pdf"));
  fs::create_symlink(fx.at("elsewhere.pdf"), fx.at("real.pdf"));
  Untouched untouched(fx);

  const std::string not_ours = "所选文件不属于当前 Workspace，请重新扫描。";
  // Order matters here: {a,b,a} is refused as a duplicate, but with a vanished file before the
  // repeat the missing source is reported instead. A file marked 'missing' is refused as not
  // belonging to the workspace.
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  } cases[] = {
      {{a, b, a}, "选择列表包含重复文件。"},
      {{a, vanished, a}, "源文件不存在，请重新扫描。"},
      {{a, "unknown"}, "文件索引不存在，请重新扫描。"},
      {{foreign}, not_ours},
      {{b, missing}, not_ours},
      {{linked}, "不允许整理符号链接。"},
  };
  for (const Case& c : cases) {
    Result<Preview> p = preview(fx, c.ids, true);
    ASSERT_FALSE(p.ok()) << c.message;
    EXPECT_EQ(p.message(), c.message);
  }

  {
    auto guard = fx.lock();
    EXPECT_EQ(create_preview(guard.db(), "nope", {a}, false).message(), "Workspace 不存在。");
  }
  // A NULL root and a root that names a file are refused before any file is looked at.
  fx.exec("UPDATE workspaces SET root_path=NULL");
  EXPECT_EQ(preview(fx, {a}, false).message(), "请先选择 Workspace 文件夹。");
  fx.exec("UPDATE workspaces SET root_path='" + fx.at("a.pdf") + "'");
  EXPECT_EQ(preview(fx, {a}, false).message(), "Workspace 路径不是文件夹。");

  // Even after all these refusals no preview row exists, and the folder and the index are as they
  // were.
  EXPECT_EQ(previews_stored(fx), "0");
  untouched.check();
}

// The file always starts at sub/a.pdf. With move_files false the folder is ignored, and a folder
// equal to the current one ("sub") is no move. Backslashes become slashes and "." parts are
// dropped. RENAME_MOVE counts once as a rename and once as a move, and only NO_CHANGE counts as a
// skip.
TEST(CreatePreview, KindFollowsNameFolderAndTheMoveChoice) {
  struct Case {
    std::string name, folder;
    bool move_files;
    std::string kind, new_path;  // relative to the workspace folder
    std::uint64_t renames, moves, skips;
  } cases[] = {
      {"a.pdf", "", false, "NO_CHANGE", "sub/a.pdf", 0, 0, 1},
      {"a.pdf", "", true, "NO_CHANGE", "sub/a.pdf", 0, 0, 1},
      {"a.pdf", "合同", false, "NO_CHANGE", "sub/a.pdf", 0, 0, 1},
      {"a.pdf", "合同", true, "MOVE", "合同/a.pdf", 0, 1, 0},
      {"a.pdf", "sub", true, "NO_CHANGE", "sub/a.pdf", 0, 0, 1},
      {"b.pdf", "", true, "RENAME", "sub/b.pdf", 1, 0, 0},
      {"b.pdf", "合同", false, "RENAME", "sub/b.pdf", 1, 0, 0},
      {"b.pdf", "合同", true, "RENAME_MOVE", "合同/b.pdf", 1, 1, 0},
      {"b.pdf", "合同\\2024/./季度", true, "RENAME_MOVE", "合同/2024/季度/b.pdf", 1, 1, 0},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, so no case can see another case's files.
    JournalFixture fx;
    const std::string id = fx.add_file("sub/a.pdf", "A", c.name, c.folder);
    Untouched untouched(fx);
    Result<Preview> p = preview(fx, {id}, c.move_files);
    ASSERT_TRUE(p.ok()) << p.message();
    ASSERT_EQ(p->items.size(), 1u);
    const PreviewItem& item = p->items[0];
    const std::string label = c.name + " in '" + c.folder + "' move=" + std::to_string(c.move_files);
    EXPECT_EQ(item.kind, c.kind) << label;
    EXPECT_EQ(item.fileId, id);
    EXPECT_EQ(item.oldPath, fx.at("sub/a.pdf"));
    EXPECT_EQ(item.newPath, fx.at(c.new_path)) << label;
    EXPECT_EQ(item.message, std::nullopt) << label;
    EXPECT_EQ(p->renameCount, c.renames) << label;
    EXPECT_EQ(p->moveCount, c.moves) << label;
    EXPECT_EQ(p->skipCount, c.skips) << label;
    EXPECT_EQ(p->conflictCount, 0u) << label;
    untouched.check();
  }
}

// Items come back in selection order, and a conflict leaves the other items in the selection as
// they are.
TEST(CreatePreview, ConflictsMarkOnlyTheirItem) {
  JournalFixture fx;
  fx.dir.write("ws/报告_v2.pdf", "taken");
  fx.dir.write("ws/b.pdf", "taken");
  fx.dir.write("outside/x.pdf", "o");
  fs::create_symlink(fx.dir.path() / "outside", fx.at("out"));
  std::string chinese90;
  for (int i = 0; i < 90; ++i) chinese90 += "文";

  // Order matters: "first" takes 合并.pdf, so "second" is the conflict. Ä then ä conflict as the
  // same target even though path_occupied ignores non-ASCII case. The swap 甲/乙 conflicts because
  // both targets exist now. b.pdf on disk occupies B.pdf.
  struct Case {
    std::string file, name, folder;
    std::string kind, message, new_path;  // new_path relative; "" when it stays the old path
  } cases[] = {
      {"unanalysed.pdf", "", "", "CONFLICT", "文件尚未分析。", ""},
      {"bad-name.pdf", "报告.docx", "", "CONFLICT", "建议文件名必须保留原扩展名。", ""},
      {"bad-folder.pdf", "好.pdf", "../上级", "CONFLICT", "建议目录不能包含上级或绝对路径。", ""},
      {"old.pdf", "报告_v2.pdf", "", "CONFLICT", std::string(kExists) + " 建议名称：报告_v3.pdf", "报告_v2.pdf"},
      {"甲.pdf", "乙.pdf", "", "CONFLICT", std::string(kExists) + " 建议名称：乙_2.pdf", "乙.pdf"},
      {"乙.pdf", "甲.pdf", "", "CONFLICT", std::string(kExists) + " 建议名称：甲_2.pdf", "甲.pdf"},
      {"first.pdf", "合并.pdf", "", "RENAME", "", "合并.pdf"},
      {"second.pdf", "合并.pdf", "", "CONFLICT", std::string(kSameTarget) + " 建议名称：合并_2.pdf", "合并.pdf"},
      {"upper.pdf", "Ä.pdf", "", "RENAME", "", "Ä.pdf"},
      {"lower.pdf", "ä.pdf", "", "CONFLICT", std::string(kSameTarget) + " 建议名称：ä_2.pdf", "ä.pdf"},
      {"case.pdf", "CASE.pdf", "", "CONFLICT", "仅大小写不同的重命名暂不支持，请调整建议名称。", "CASE.pdf"},
      {"c.pdf", "B.pdf", "", "CONFLICT", std::string(kExists) + " 建议名称：B_2.pdf", "B.pdf"},
      {"linked.pdf", "链.pdf", "out", "CONFLICT", "目标目录通过链接指向 Workspace 外。", "out/链.pdf"},
      {"same.pdf", "same.pdf", "", "NO_CHANGE", "", "same.pdf"},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) ids.push_back(fx.add_file(c.file, c.file, c.name, c.folder));
  // Only ids[0] is left without an analysis; ids[6] (first.pdf, parse_failed) and ids[8]
  // (upper.pdf, organized) still plan a RENAME, so these statuses do not block an item.
  fx.exec("DELETE FROM analysis_results WHERE file_id='" + ids[0] + "'");
  fx.exec("UPDATE files SET status='unanalysed' WHERE id='" + ids[0] + "'");
  fx.exec("UPDATE files SET status='parse_failed' WHERE id='" + ids[6] + "'");
  fx.exec("UPDATE files SET status='organized' WHERE id='" + ids[8] + "'");
  // Too long for the system once joined: a conflict now, not a failed move later.
  ids.push_back(fx.add_file("long.pdf", "L", chinese90 + ".pdf", chinese90));
  Untouched untouched(fx);

  Result<Preview> p = preview(fx, ids, true);
  ASSERT_TRUE(p.ok()) << p.message();
  ASSERT_EQ(p->items.size(), ids.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const PreviewItem& item = p->items[i];
    EXPECT_EQ(item.fileId, ids[i]);
    EXPECT_EQ(item.oldPath, fx.at(c.file));
    EXPECT_EQ(item.kind, c.kind) << c.file;
    EXPECT_EQ(item.message.value_or(""), c.message) << c.file;
    EXPECT_EQ(item.newPath, fx.at(c.new_path.empty() ? c.file : c.new_path)) << c.file;
  }
  const PreviewItem& long_item = p->items.back();
  EXPECT_EQ(long_item.kind, "CONFLICT");
  EXPECT_TRUE(long_item.message == "目标目录无效。" || long_item.message == "建议文件名为空或过长。" ||
              long_item.message == "建议目录包含无效路径片段。")
      << long_item.message.value_or("");
  // Renames are first and upper; the skip is same; the 12 conflicts are the 11 in the table plus
  // long. No item got a move kind, and the preview is stored despite its conflicts.
  EXPECT_EQ(p->renameCount, 2u);
  EXPECT_EQ(p->moveCount, 0u);
  EXPECT_EQ(p->skipCount, 1u);
  EXPECT_EQ(p->conflictCount, 12u);
  EXPECT_EQ(previews_stored(fx), "1");

  // A folder that would not be used is still checked.
  Result<Preview> staying = preview(fx, {ids[2]}, false);
  ASSERT_TRUE(staying.ok()) << staying.message();
  EXPECT_EQ(staying->items[0].kind, "CONFLICT");
  EXPECT_EQ(staying->items[0].message, cases[2].message);
  untouched.check();
}

// now_plus is read just before and just after the call, so expiresAt must fall between them, about
// 600 seconds ahead; the values are compared as strings.
TEST(CreatePreview, StoresThePlanWithSnapshotsForTenMinutes) {
  JournalFixture fx;
  const std::string a = fx.add_file("a.pdf", "AAA", "甲.pdf", "合同");
  const std::string u = fx.add_file("u.pdf", "U", "");
  // u has an empty suggestion and then loses its analysis, so its snapshot holds "" for both name
  // and folder.
  fx.exec("DELETE FROM analysis_results WHERE file_id='" + u + "'");
  const auto now_plus = [] {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return format_rfc3339(ts.tv_sec + 600, static_cast<std::uint32_t>(ts.tv_nsec));
  };
  const std::string earliest = now_plus();
  Result<Preview> first = preview(fx, {a, u}, true);
  const std::string latest = now_plus();
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_LE(earliest, first->expiresAt);
  EXPECT_GE(latest, first->expiresAt);
  EXPECT_EQ(first->workspaceId, fx.workspace_id);

  Result<Preview> second = preview(fx, {a, u}, false);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_NE(second->previewId, first->previewId);
  EXPECT_EQ(previews_stored(fx), "2");

  const std::vector<std::string> row =
      fx.rows("SELECT workspace_id,expires_at,payload FROM previews WHERE id='" + first->previewId + "'", 3);
  ASSERT_EQ(row.size(), 1u);
  // The stored payload must equal the returned preview plus one snapshot per file in selection
  // order, with sizes 3 for "AAA" and 1 for "U".
  StoredPreview expected{*first, {}};
  const FileRecord fa = fx.file(a), fu = fx.file(u);
  expected.snapshots.push_back({a, fa.path, fa.sha256, 3, "甲.pdf", "合同"});
  expected.snapshots.push_back({u, fu.path, fu.sha256, 1, "", ""});
  EXPECT_EQ(row[0], fx.workspace_id + "|" + first->expiresAt + "|" + to_json(serialize_stored_preview, expected));
}

// A trailing _vN is raised by one, with leading zeros dropped (v007 gives v8) and taken names
// skipped: report_v2 skips REPORT_V3.PDF and gets v4. A missing or non-numeric version gets _2 or
// the next free number instead. 4294967295 gets no proposal, while 4294967296 is not read as a
// version and gets _2.
TEST(FindFreeVersionedName, NextVersionOrNumberedCopy) {
  TempDir dir;
  const std::string d = dir.path().string();
  for (const char* taken : {"报告_v2.pdf", "报告.pdf", "报告_v007.docx", "报告_vA.pdf", "报告_v.pdf", "两次.pdf",
                            "两次_2.pdf", "REPORT_V3.PDF", "a_v1_v2.txt", "README"}) {
    dir.write(taken, "x");
  }
  struct Case {
    std::string target;
    std::optional<std::string> proposal;
  } cases[] = {
      {"报告_v2.pdf", "报告_v3.pdf"},
      {"报告.pdf", "报告_2.pdf"},
      {"报告_v007.docx", "报告_v8.docx"},
      {"报告_vA.pdf", "报告_vA_2.pdf"},
      {"报告_v.pdf", "报告_v_2.pdf"},
      {"报告_v+1.pdf", "报告_v3.pdf"},  // 报告_v2.pdf is taken
      {"两次.pdf", "两次_3.pdf"},
      {"report_v2.pdf", "report_v4.pdf"},  // REPORT_V3.PDF counts as taken
      {"a_v1_v2.txt", "a_v1_v3.txt"},
      {"README", "README_2"},
      {"x_v4294967295.pdf", std::nullopt},
      {"x_v4294967296.pdf", "x_v4294967296_2.pdf"},
      {std::string(199, 's') + ".pdf", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_free_versioned_name(d + "/" + c.target), c.proposal) << c.target;
  }
  EXPECT_EQ(find_free_versioned_name("报告.pdf"), std::nullopt);  // no folder
}

// All of 满_v2 to 满_v101 taken means 100 tries fail and there is no proposal; once v101 is freed it
// is the answer. The note begins with a space so that it can follow a message.
TEST(FindFreeVersionedName, GivesUpAfterAHundredTries) {
  TempDir dir;
  dir.write("满_v1.pdf", "x");
  for (int i = 2; i <= 101; ++i) dir.write("满_v" + std::to_string(i) + ".pdf", "x");
  const std::string target = (dir.path() / "满_v1.pdf").string();
  EXPECT_EQ(find_free_versioned_name(target), std::nullopt);
  fs::remove(dir.path() / "满_v101.pdf");
  EXPECT_EQ(find_free_versioned_name(target), "满_v101.pdf");
  EXPECT_EQ(format_suggested_name_note("满_v101.pdf"), " 建议名称：满_v101.pdf");
}

// Returns pointers into `items` in their original order, keeping CONFLICT and dropping only
// NO_CHANGE.
TEST(CollectChangedItems, KeepsEverythingButNoChangeInOrder) {
  std::vector<PreviewItem> items(5);
  const char* kinds[] = {"RENAME", "NO_CHANGE", "CONFLICT", "MOVE", "RENAME_MOVE"};
  for (std::size_t i = 0; i < items.size(); ++i) items[i].kind = kinds[i];
  const std::vector<const PreviewItem*> changed = collect_changed_items(items);
  EXPECT_EQ(changed, (std::vector<const PreviewItem*>{&items[0], &items[2], &items[3], &items[4]}));
}

}  // namespace
}  // namespace quorvane
