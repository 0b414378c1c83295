/*
 * Tests the routines that keep the file index in step with moves: update_file_index gives a row
 * its new path, name, status and renamed analysis, restore_item_analysis brings back the analysis
 * a transaction item saved, and update_index_after_undo settles rows after an undo. Each test
 * builds rows in the fixture's database with raw SQL, calls the routine through `guard.db()` while
 * holding the fixture's lock, and then reads the rows back. Much of it is about which other row
 * may be pushed aside from a new path and which one blocks it.
 */
#include "transactions/index_upkeep.h"

#include <gtest/gtest.h>

#include "journal_fixture.h"

namespace quorvane {
namespace {

using testing::JournalFixture;

// The message expected whenever another row holds the target path and may not be displaced; the
// mover's path then stays as it was.
constexpr const char* kOccupied = "目标路径被另一条文件索引占用，请重新扫描后处理冲突。";

// A second index row at `relative` (the file need not exist), with its own hash and status.
std::string add_row(JournalFixture& fx, const std::string& relative, const std::string& sha256,
                    const std::string& status) {
  // Only the columns the upkeep compares are meaningful here; name 'x' and size 1 are filler.
  const std::string id = new_id();
  fx.exec("INSERT INTO files(id,workspace_id,path,name,extension,size,sha256,status) VALUES('" + id + "','" +
          fx.workspace_id + "','" + fx.at(relative) + "','x','pdf',1,'" + sha256 + "','" + status + "')");
  return id;
}

// An item of a transaction in `tx_status` that refers to `file_id`.
void add_open_item(JournalFixture& fx, const std::string& file_id, const std::string& tx_status,
                   const std::string& item_status) {
  // The transaction's last two columns and the item's paths and hash are filler; only the file id
  // and the two statuses matter to the claimant checks.
  const std::string tx = new_id();
  fx.exec("INSERT INTO transactions VALUES('" + tx + "','" + fx.workspace_id + "','" + tx_status + "','t','t')");
  fx.exec("INSERT INTO transaction_items(transaction_id,item_no,file_id,old_path,new_path,sha256,analysis_json,status) VALUES('" + tx + "',0,'" + file_id + "','a','b','h',NULL,'" + item_status +
          "')");
}

// Defaults to "organized", the status a finished move gives a file.
Status update(JournalFixture& fx, const std::string& id, const std::string& path, const char* status = "organized") {
  auto guard = fx.lock();
  return update_file_index(guard.db(), id, path, status);
}

// Forwards to the free helpers with its own fixture, so the table test below, which builds a fresh
// fixture per case, shares the same code.
class IndexUpkeepTest : public ::testing::Test {
 protected:
  Status update(const std::string& id, const std::string& path, const char* status = "organized") {
    return quorvane::update(fx, id, path, status);
  }
  std::string add_row(const std::string& relative, const std::string& sha256, const std::string& status) {
    return quorvane::add_row(fx, relative, sha256, status);
  }

  JournalFixture fx;
};

// The file is renamed on disk first, so the row's update matches what is really there.
TEST_F(IndexUpkeepTest, MovedRowTakesPathNameStatusAndRenamedAnalysis) {
  const std::string id = fx.add_file("a.pdf", "A", "报告.pdf");
  ::rename(fx.at("a.pdf").c_str(), fx.at("报告.pdf").c_str());
  ASSERT_TRUE(update(id, fx.at("报告.pdf")).ok());
  FileRecord f = fx.file(id);
  EXPECT_EQ(f.path, fx.at("报告.pdf"));
  EXPECT_EQ(f.name, "报告.pdf");
  EXPECT_EQ(f.status, "organized");
  EXPECT_EQ(f.analysis->originalName, "报告.pdf");
  EXPECT_EQ(f.analysis->suggestedName, "报告.pdf");
  EXPECT_EQ(f.analysis->documentType, "报告");
}

// With the analysis row deleted, the name and status still change, but no analysis row is created
// (the count stays "0").
TEST_F(IndexUpkeepTest, FileWithoutAnalysisGetsNoAnalysisWritten) {
  const std::string id = fx.add_file("a.pdf", "A", "b.pdf");
  fx.exec("DELETE FROM analysis_results");
  ASSERT_TRUE(update(id, fx.at("b.pdf"), "suggested").ok());
  EXPECT_EQ(fx.file(id).name, "b.pdf");
  EXPECT_EQ(fx.file(id).status, "suggested");
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM analysis_results"), "0");
}

TEST_F(IndexUpkeepTest, UnusableTargetsAndUnknownFiles) {
  const std::string id = fx.add_file("a.pdf", "A", "b.pdf");
  // A final name that is not valid UTF-8, the root itself, or a ".." name are all refused.
  EXPECT_EQ(update(id, fx.root + "/\xff.pdf").message(), "目标文件名无效。");
  EXPECT_EQ(update(id, "/").message(), "目标文件名无效。");
  EXPECT_EQ(update(id, fx.root + "/..").message(), "目标文件名无效。");
  EXPECT_EQ(update("no-such-id", fx.at("b.pdf")).message(), "文件索引不存在，请重新扫描。");
  EXPECT_EQ(fx.file(id).path, fx.at("a.pdf"));
  // An ill-formed folder name is stored with U+FFFD in its place.
  ASSERT_TRUE(update(id, fx.root + "/d\xff/b.pdf").ok());
  EXPECT_EQ(fx.file(id).path, fx.root + "/d\xEF\xBF\xBD/b.pdf");
}

// Who may be displaced from the new path, and who blocks it.
TEST(IndexUpkeep, ClaimantsOfTheNewPath) {
  struct Case {
    const char* name;
    const char* claimant_path;  // relative; case may differ from the target "B.pdf"
    bool same_hash;
    const char* claimant_status;
    const char* open_tx;  // transaction status of an item referring to the claimant, or ""
    const char* open_item;
    bool displaced;
  };
  // Displaced when the claimant is already missing, even if an interrupted item still refers to
  // it, or when it has the same content and every item referring to it is finished. Blocked when
  // its content differs or an unfinished or applied item refers to it. "b.pdf" against "B.pdf"
  // shows that a path differing only in ASCII case still counts as the claimant.
  const Case cases[] = {
      {"missing row despite open items", "B.pdf", false, "missing", "interrupted", "applied", true},
      {"stale live row of the same content", "b.pdf", true, "suggested", "", "", true},
      {"stale row whose items are finished", "B.pdf", true, "organized", "applied", "undone", true},
      {"live row of other content, ASCII case differs", "b.pdf", false, "suggested", "", "", false},
      {"same content but an interrupted item refers to it", "B.pdf", true, "suggested", "interrupted", "pending", false},
      {"same content but an applied transaction refers to it", "B.pdf", true, "organized", "applied", "applied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture fx;
    const std::string id = fx.add_file("a.pdf", "content", "B.pdf");
    const std::string hash = fx.file(id).sha256;
    const std::string other =
        quorvane::add_row(fx, c.claimant_path, c.same_hash ? hash : std::string(64, '0'), c.claimant_status);
    // An empty `open_tx` means no item refers to the claimant.
    if (*c.open_tx) add_open_item(fx, other, c.open_tx, c.open_item);
    ::rename(fx.at("a.pdf").c_str(), fx.at("B.pdf").c_str());
    Status s = quorvane::update(fx, id, fx.at("B.pdf"));
    if (c.displaced) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(fx.file(id).path, fx.at("B.pdf"));
      FileRecord o = fx.file(other);
      // The displaced row keeps its path with "#quorvane-missing-" and its own id appended, so two
      // missing rows from one path never collide.
      EXPECT_EQ(o.path, fx.at(c.claimant_path) + "#quorvane-missing-" + other);
      EXPECT_EQ(o.status, "missing");
    } else {
      EXPECT_EQ(s.message(), kOccupied);
      EXPECT_EQ(fx.file(id).path, fx.at("a.pdf"));
      EXPECT_EQ(fx.file(other).path, fx.at(c.claimant_path));
    }
  }
}

// The recorded hashes match, but the bytes now on disk do not, so the claimant still blocks and
// its status is left alone.
TEST_F(IndexUpkeepTest, SameRecordedHashButTheFileOnDiskDiffers) {
  const std::string id = fx.add_file("a.pdf", "content", "B.pdf");
  const std::string other = add_row("B.pdf", fx.file(id).sha256, "suggested");
  fx.dir.write("ws/B.pdf", "edited since");
  EXPECT_EQ(update(id, fx.at("B.pdf")).message(), kOccupied);
  EXPECT_EQ(fx.file(other).status, "suggested");
}

TEST_F(IndexUpkeepTest, RestoreItemAnalysis) {
  const std::string id = fx.add_file("a.pdf", "A", "报告.pdf");
  FileAnalysis saved = *fx.file(id).analysis;
  const std::string tx = new_id();
  fx.exec("INSERT INTO transactions VALUES('" + tx + "','" + fx.workspace_id + "','applied','t','t')");
  // Item 0 saves the current analysis, 1 saves nothing, 2 saves JSON of the wrong shape, and 3
  // saves an analysis that suggests a.pdf.
  auto add_item = [&](int no, const std::string& json_sql) {
    fx.exec("INSERT INTO transaction_items(transaction_id,item_no,file_id,old_path,new_path,sha256,analysis_json,status) VALUES('" + tx + "'," + std::to_string(no) + ",'" + id + "','a','b','h'," +
            json_sql + ",'applied')");
  };
  std::string json;
  serialize_file_analysis(json, saved);
  add_item(0, "'" + json + "'");
  add_item(1, "NULL");
  add_item(2, "'{\"fileId\":1}'");
  saved.suggestedName = "a.pdf";
  json.clear();
  serialize_file_analysis(json, saved);
  add_item(3, "'" + json + "'");

  auto restore = [&](int no) {
    auto guard = fx.lock();
    return restore_item_analysis(guard.db(), tx, no, id);
  };
  ASSERT_TRUE(update(id, fx.at("报告.pdf")).ok());  // the analysis now says 报告.pdf -> 报告.pdf
  ASSERT_TRUE(restore(1).ok());                      // nothing saved: nothing changes
  EXPECT_EQ(fx.file(id).status, "organized");
  ASSERT_TRUE(restore(0).ok());
  EXPECT_EQ(fx.file(id).analysis->originalName, "a.pdf");
  EXPECT_EQ(fx.file(id).analysis->suggestedName, "报告.pdf");
  // After item 0 is restored, the status comes from comparing the current name with the restored
  // suggestion; item 3 suggests a.pdf, which differs, so it gives "suggested".
  EXPECT_EQ(fx.file(id).status, "no_change");  // the file is called 报告.pdf, as suggested
  ASSERT_TRUE(restore(3).ok());
  EXPECT_EQ(fx.file(id).status, "suggested");
  // Item 2's bad JSON gives a parse error that names its position; item 9 does not exist.
  EXPECT_NE(restore(2).message().find("at line 1 column"), std::string::npos);
  EXPECT_EQ(restore(9).message(), "Query returned no rows");
}

TEST_F(IndexUpkeepTest, UndoMarksRowsLeftAtTheVacatedPathMissing) {
  const std::string id = fx.add_file("a.pdf", "A", "b.pdf");
  const std::string tx = new_id();
  fx.exec("INSERT INTO transactions VALUES('" + tx + "','" + fx.workspace_id + "','applied','t','t')");
  fx.exec("INSERT INTO transaction_items(transaction_id,item_no,file_id,old_path,new_path,sha256,analysis_json,status) VALUES('" + tx + "',0,'" + id + "','" + fx.at("a.pdf") + "','" + fx.at("b.pdf") +
          "','h',NULL,'applied')");
  ASSERT_TRUE(update(id, fx.at("b.pdf")).ok());
  // Puts the row back at its old path directly, as if the undo's move had already happened.
  fx.exec("UPDATE files SET path='" + fx.at("a.pdf") + "' WHERE id='" + id + "'");  // moved back on disk and index
  // Upper-case "B.PDF" with other content: a row at the vacated path that matches only when case
  // is ignored.
  const std::string scanned = add_row("B.PDF", std::string(64, '1'), "unanalysed");  // met by a scan meanwhile
  TransactionItemRow item{0, id, fx.at("a.pdf"), fx.at("b.pdf"), "h", "applied"};
  {
    auto guard = fx.lock();
    ASSERT_TRUE(update_index_after_undo(guard.db(), tx, item).ok());
  }
  EXPECT_EQ(fx.file(id).path, fx.at("a.pdf"));
  // The returned file is back at a.pdf while its suggestion is still b.pdf, so it reads
  // "suggested" again.
  EXPECT_EQ(fx.file(id).status, "suggested");
  EXPECT_EQ(fx.file(scanned).status, "missing");
}

}  // namespace
}  // namespace quorvane
