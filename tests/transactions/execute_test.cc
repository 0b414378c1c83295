/*
 * Tests for running a stored preview: the fixture adds indexed files and stores a preview of their
 * planned paths, and each test calls execute_preview or undo_transaction with the store locked.
 * The tests then check the returned message, the files on disk, the transaction and item statuses,
 * and the journal rows. Some tests change the disk in the middle of a run through TransactionHooks
 * (before_move fires before each move, after_step after each named step). Others make one store
 * statement fail with an SQL trigger. The order is always: add files, store the preview,
 * optionally tamper, execute, then undo.
 */
#include "transactions/execute.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "journal_fixture.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

using testing::exists_no_follow;
using testing::JournalFixture;
using testing::Plan;
using testing::read_file;
using testing::tree;

// Reads the status column of the transactions table; it is called only where the fixture has
// journalled one run, so the single row belongs to that run.
std::string tx_status(JournalFixture& fx) { return fx.scalar("SELECT status FROM transactions"); }

// Five files; 1 and 2 go into a new nested folder, 3 into "合同", 4 and 5 are renamed.
std::string five_file_preview(JournalFixture& fx) {
  for (int i = 1; i <= 5; ++i) fx.add_file("f" + std::to_string(i) + ".pdf", "content " + std::to_string(i), "x");
  // f1 and f2 share the new nested folder, so a full run creates three folders: 归档, 归档/2024 and
  // 合同; f4 and f5 only change name in place.
  return fx.store_preview({{"f1.pdf", "归档/2024", "一.pdf"},
                           {"f2.pdf", "归档/2024", "二.pdf"},
                           {"f3.pdf", "合同", "三.pdf"},
                           {"f4.pdf", "", "四.pdf"},
                           {"f5.pdf", "", "五.pdf"}});
}

// Checks both the bytes at the old name and the index row pointing there, so a rollback that moves
// the file but forgets its row still fails.
void expect_five_files_untouched(JournalFixture& fx) {
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "f" + std::to_string(i) + ".pdf";
    EXPECT_EQ(read_file(fx.at(name)), "content " + std::to_string(i)) << name;
    EXPECT_EQ(fx.file(fx.ids[name]).path, fx.at(name));
  }
}

// Free function so the fixture-less table tests can share it; the store lock is held only for the
// one call.
Result<TransactionResult> execute(JournalFixture& fx, const std::string& preview_id, const TransactionHooks& hooks = {}) {
  auto guard = fx.lock();
  return execute_preview(guard.db(), fx.workspace_id, preview_id, hooks);
}

class ExecuteTest : public ::testing::Test {
 protected:
  Result<TransactionResult> execute(const std::string& preview_id, const TransactionHooks& hooks = {}) {
    // Qualified because the member execute hides the free function of the same name.
    return quorvane::execute(fx, preview_id, hooks);
  }
  Result<TransactionResult> undo() {
    auto guard = fx.lock();
    return undo_transaction(guard.db(), fx.workspace_id);
  }
  std::string tx_status() { return quorvane::tx_status(fx); }
  std::vector<std::string> item_statuses() {
    // The second argument is the column count; the two columns come back joined as
    // "item_no|status", for example "0|applied".
    return fx.rows("SELECT item_no,status FROM transaction_items ORDER BY item_no", 2);
  }
  std::string five_file_preview() { return quorvane::five_file_preview(fx); }
  void expect_five_files_untouched() { quorvane::expect_five_files_untouched(fx); }

  JournalFixture fx;
};

// c.pdf keeps its name, so it becomes NO_CHANGE: three result items, but applied is 2 and only
// item_no 0 and 1 are journalled.
TEST_F(ExecuteTest, AppliesRenamesAndMovesAndJournalsThem) {
  fx.add_file("a.pdf", "A", "甲.pdf");
  fx.add_file("sub/b.pdf", "B", "b.pdf", "合同/2024");
  fx.add_file("c.pdf", "C", "c.pdf");
  const std::string preview = fx.store_preview({{"a.pdf", "", "甲.pdf"}, {"sub/b.pdf", "合同/2024", "b.pdf"}, {"c.pdf", "", "c.pdf"}});
  Result<TransactionResult> r = execute(preview);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->status, "applied");
  EXPECT_EQ(r->applied, 2u);
  EXPECT_EQ(r->undone, 0u);
  EXPECT_EQ(r->message, "整理完成，已更改 2 个文件。");
  ASSERT_EQ(r->items.size(), 3u);
  EXPECT_EQ(r->items[2].kind, "NO_CHANGE");
  EXPECT_EQ(read_file(fx.at("甲.pdf")), "A");
  EXPECT_EQ(read_file(fx.at("合同/2024/b.pdf")), "B");
  EXPECT_FALSE(exists_no_follow(fx.at("a.pdf")));

  FileRecord moved = fx.file(fx.ids["sub/b.pdf"]);
  EXPECT_EQ(moved.path, fx.at("合同/2024/b.pdf"));
  EXPECT_EQ(moved.status, "organized");
  EXPECT_EQ(fx.file(fx.ids["a.pdf"]).analysis->originalName, "甲.pdf");
  // A NO_CHANGE item keeps its "suggested" status, while each moved file becomes "organized".
  EXPECT_EQ(fx.file(fx.ids["c.pdf"]).status, "suggested");  // NO_CHANGE: untouched

  EXPECT_EQ(tx_status(), "applied");
  EXPECT_EQ(item_statuses(), (std::vector<std::string>{"0|applied", "1|applied"}));
  // The folders are recorded parent first (合同 before 合同/2024), in the order the run created them.
  EXPECT_EQ(fx.rows("SELECT path FROM transaction_directories ORDER BY rowid"),
            (std::vector<std::string>{fx.at("合同"), fx.at("合同/2024")}));
  EXPECT_NE(fx.scalar("SELECT analysis_json FROM transaction_items WHERE item_no=0").find("\"originalName\":\"a.pdf\""),
            std::string::npos);
  EXPECT_EQ(fx.scalar("SELECT message FROM activity WHERE kind='organize'"), "应用整理：2 个文件。");
  // A successful run consumes its preview, so running the same id again gets the stale-preview
  // refusal.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM previews"), "0");
  EXPECT_EQ(execute(preview).message(), "预览已失效，请重新生成预览。");
}

TEST_F(ExecuteTest, StoredPreviewRefusals) {
  fx.add_file("a.pdf", "A", "b.pdf");
  const std::string good = fx.store_preview({{"a.pdf", "", "b.pdf"}});
  // The second argument gives this preview an expiry that has already passed.
  const std::string expired = fx.store_preview({{"a.pdf", "", "b.pdf"}}, "2020-01-01T00:00:00+00:00");
  const std::string corrupt = fx.store_preview({{"a.pdf", "", "b.pdf"}});
  // The payload becomes JSON without the preview's fields; the message is checked only by its
  // prefix, via rfind(prefix, 0) == 0.
  fx.exec("UPDATE previews SET payload='{\"public\":1}' WHERE id='" + corrupt + "'");
  const std::string conflicted = fx.store_preview({{"a.pdf", "", "b.pdf"}});
  // The stored conflictCount is raised from 0 to 1 by a text replace, without touching anything
  // else.
  fx.exec("UPDATE previews SET payload=replace(payload,'\"conflictCount\":0','\"conflictCount\":1') WHERE id='" +
          conflicted + "'");
  auto other_workspace = [&] {
    auto guard = fx.lock();
    return execute_preview(guard.db(), "another", good);
  };
  EXPECT_EQ(execute("no-such-preview").message(), "预览已失效，请重新生成预览。");
  // Another workspace's id and an expired preview get the same refusal.
  EXPECT_EQ(other_workspace().message(), "预览已过期或不属于当前 Workspace，请重新生成。");
  EXPECT_EQ(execute(expired).message(), "预览已过期或不属于当前 Workspace，请重新生成。");
  EXPECT_EQ(execute(corrupt).message().rfind("预览数据损坏：", 0), 0u) << execute(corrupt).message();
  EXPECT_EQ(execute(conflicted).message(), "预览包含冲突，请先解决并重新预览。");
  // Pointing the workspace root at a missing subfolder breaks every later run, so this check comes
  // last.
  fx.exec("UPDATE workspaces SET root_path='" + fx.root + "/gone'");
  EXPECT_EQ(execute(good).message().rfind("Workspace 文件夹无法访问：", 0), 0u);
  // None of the refusals writes a transaction row or moves a.pdf.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM transactions"), "0");
  EXPECT_EQ(read_file(fx.at("a.pdf")), "A");
}

// What changed since the preview, and the refusal it gets; nothing is journalled or moved.
TEST(Execute, RecheckRefusals) {
  // Each case gets its own fixture with a.pdf planned as b.pdf and c.pdf unchanged, then applies
  // one change after the preview is stored.
  struct Case {
    const char* name;
    std::function<void(JournalFixture&, const std::string& preview)> change;
    std::string expected;  // "@" stands for the workspace folder
  };
  const std::vector<Case> cases = {
      {"snapshot missing",
       [](JournalFixture& f, const std::string& p) {
         // Renames the fileId of the first snapshot, so the preview no longer holds a snapshot for
         // a.pdf.
         f.exec("UPDATE previews SET payload=replace(payload,'\"snapshots\":[{\"fileId\":\"" + f.ids["a.pdf"] +
                "\"','\"snapshots\":[{\"fileId\":\"x\"') WHERE id='" + p + "'");
       },
       "预览数据不完整。"},
      {"item moves another path than the one checked",
       [](JournalFixture& f, const std::string& p) {
         // Points the item at c.pdf's path, which no longer matches the path its snapshot checked.
         f.exec("UPDATE previews SET payload=replace(payload,'\"oldPath\":\"" + f.at("a.pdf") + "\"','\"oldPath\":\"" +
                f.at("c.pdf") + "\"') WHERE id='" + p + "'");
       },
       "预览数据不完整。"},
      {"index hash changed",
       [](JournalFixture& f, const std::string&) { f.exec("UPDATE files SET sha256='0' WHERE name='a.pdf'"); },
       "a.pdf 在预览后发生变化，请重新扫描和预览。"},
      {"analysis removed", [](JournalFixture& f, const std::string&) { f.exec("DELETE FROM analysis_results"); },
       "预览后的分析结果已删除，请重新预览。"},
      {"suggestion corrected",
       [](JournalFixture& f, const std::string&) {
         f.exec("UPDATE analysis_results SET json=replace(json,'\"suggestedName\":\"b.pdf\"','\"suggestedName\":\"d.pdf\"')");
       },
       "预览后的建议已变化，请重新预览。"},
      {"source deleted", [](JournalFixture& f, const std::string&) { ::unlink(f.at("a.pdf").c_str()); },
       "源文件不存在，请重新扫描。"},
      {"source edited", [](JournalFixture& f, const std::string&) { f.dir.write("ws/a.pdf", "Z"); },
       "a.pdf 的内容已变化，请重新扫描和预览。"},
      {"unchanged item edited", [](JournalFixture& f, const std::string&) { f.dir.write("ws/c.pdf", "Z"); },
       "c.pdf 的内容已变化，请重新扫描和预览。"},
      {"target now an empty folder", [](JournalFixture& f, const std::string&) { ::mkdir(f.at("b.pdf").c_str(), 0755); },
       "目标文件已存在，请重新预览：@/b.pdf"},
      {"target now a dangling link",
       [](JournalFixture& f, const std::string&) { (void)::symlink("/nowhere", f.at("b.pdf").c_str()); },
       "目标文件已存在，请重新预览：@/b.pdf"},
      {"target taken with other letter case", [](JournalFixture& f, const std::string&) { f.dir.write("ws/B.PDF", "?"); },
       "目标文件已存在，请重新预览：@/b.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture f;
    f.add_file("a.pdf", "A", "b.pdf");
    f.add_file("c.pdf", "C", "c.pdf");
    const std::string preview = f.store_preview({{"a.pdf", "", "b.pdf"}, {"c.pdf", "", "c.pdf"}});
    c.change(f, preview);
    std::string expected = c.expected;
    // Only the first "@" is replaced, which is enough for these messages.
    if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, f.root);
    auto guard = f.lock();
    EXPECT_EQ(execute_preview(guard.db(), f.workspace_id, preview).message(), expected);
    Statement count = std::move(Statement::prepare(guard.db(), "SELECT COUNT(*) FROM transactions").value());
    ASSERT_TRUE(*count.step());
    // Zero rows means every recheck runs before the run journals anything.
    EXPECT_EQ(*count.column_int64(0), 0);
  }
}

TEST_F(ExecuteTest, NothingToChange) {
  fx.add_file("a.pdf", "A", "a.pdf");
  // A preview whose only item keeps its name is refused without a transaction row.
  EXPECT_EQ(execute(fx.store_preview({{"a.pdf", "", "a.pdf"}})).message(), "没有需要执行的文件更改。");
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM transactions"), "0");
}

TEST_F(ExecuteTest, FailureOfTheThirdOfFiveRollsBackTheSecondThenTheFirst) {
  const std::string preview = five_file_preview();
  // A regular file named 合同 makes f3's move fail with ENOTDIR once f1 and f2 are done.
  fx.dir.write("ws/合同", "a regular file where the folder should be");
  std::vector<std::string> moves;
  TransactionHooks hooks;
  hooks.before_move = [&](const std::string& from, const std::string&) {
    // Drops the root and its slash, so the moves are recorded relative to the workspace.
    moves.push_back(from.substr(fx.root.size() + 1));
  };
  Result<TransactionResult> r = execute(preview, hooks);
  EXPECT_EQ(r.message(), std::string("整理失败，已恢复先前更改。原因：文件移动失败：") + std::strerror(ENOTDIR));
  // Three forward moves (f3's fails), then the moves back in reverse order: 二 before 一.
  EXPECT_EQ(moves, (std::vector<std::string>{"f1.pdf", "f2.pdf", "f3.pdf", "归档/2024/二.pdf", "归档/2024/一.pdf"}));
  EXPECT_EQ(tx_status(), "rolled_back");
  // f3's item stays pending because it never applied; f4 and f5 were never reached.
  EXPECT_EQ(item_statuses(),
            (std::vector<std::string>{"0|rolled_back", "1|rolled_back", "2|pending", "3|pending", "4|pending"}));
  expect_five_files_untouched();
  EXPECT_EQ(fx.file(fx.ids["f1.pdf"]).status, "suggested");
  EXPECT_EQ(fx.file(fx.ids["f1.pdf"]).analysis->suggestedName, "x");  // the saved analysis is back
  EXPECT_FALSE(exists_no_follow(fx.at("归档")));
  // The created folders are removed, but their two journal rows stay.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM transaction_directories"), "2");  // the rows stay
  // A rolled-back run keeps its preview so it can be run again.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM previews"), "1");
}

// A store failure on one statement of the run, and what the run answers and leaves.
TEST(Execute, StoreFailuresOfSingleStatements) {
  struct Case {
    const char* name;
    const char* trigger;
    const char* message;
    const char* tx_status;
    bool files_moved;
  };
  // Failures before the final status roll the files back. A failed final status leaves the row
  // "executing" with all five files moved. A failed activity entry still counts as applied.
  const Case cases[] = {
      {"a journal row", "BEFORE INSERT ON transaction_items WHEN NEW.item_no=1", "boom", "rolled_back", false},
      {"a folder row", "BEFORE INSERT ON transaction_directories",
       "整理失败，已恢复先前更改。原因：无法记录新建目录：boom", "rolled_back", false},
      {"an item marked applied", "BEFORE UPDATE ON transaction_items WHEN NEW.status='applied' AND NEW.item_no=2",
       "整理失败，已恢复先前更改。原因：无法记录文件操作：boom", "rolled_back", false},
      {"an index row", "BEFORE UPDATE OF path ON files WHEN NEW.name='四.pdf'",
       "整理失败，已恢复先前更改。原因：boom", "rolled_back", false},
      {"the final status", "BEFORE UPDATE ON transactions WHEN NEW.status='applied'",
       "已更改 5 个文件，但数据库未能完成状态记录。请检查文件并使用撤销功能。", "executing", true},
      {"the activity entry", "BEFORE INSERT ON activity", "整理完成，已更改 5 个文件。", "applied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture fx;
    const std::string preview = five_file_preview(fx);
    // RAISE(ABORT) makes the matched statement fail with the message "boom", which the run passes
    // on in its answer.
    fx.exec(std::string("CREATE TRIGGER fail ") + c.trigger + " BEGIN SELECT RAISE(ABORT,'boom'); END");
    Result<TransactionResult> r = execute(fx, preview);
    if (c.files_moved) {
      ASSERT_TRUE(r.ok()) << r.message();
      EXPECT_EQ(r->message, c.message);
      // A row left "executing" is reported to the caller as "interrupted".
      EXPECT_EQ(r->status, std::string(c.tx_status) == "executing" ? "interrupted" : "applied");
      EXPECT_EQ(read_file(fx.at("合同/三.pdf")), "content 3");
      EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM previews"), "0");
    } else {
      EXPECT_EQ(r.message(), c.message);
      expect_five_files_untouched(fx);
      EXPECT_FALSE(exists_no_follow(fx.at("归档")));
      EXPECT_FALSE(exists_no_follow(fx.at("合同")));
      EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM previews"), "1");
    }
    EXPECT_EQ(tx_status(fx), c.tx_status);
  }
}

TEST_F(ExecuteTest, TargetAppearingMidRunRollsBack) {
  const std::string preview = five_file_preview();
  TransactionHooks hooks;
  hooks.before_move = [&](const std::string& from, const std::string& to) {
    // Writes the file that f4 is about to be renamed to, so the fourth move finds its target
    // occupied. The rollback undoes f1 to f3 and leaves the other file alone.
    if (from == fx.at("f4.pdf")) fx.dir.write("ws/四.pdf", "someone else's");
    (void)to;
  };
  EXPECT_EQ(execute(preview, hooks).message(), "整理失败，已恢复先前更改。原因：目标路径已被占用。");
  EXPECT_EQ(read_file(fx.at("四.pdf")), "someone else's");
  expect_five_files_untouched();
  EXPECT_EQ(tx_status(), "rolled_back");
}

// The disk changes after the first item is done; the source and target checks run again right
// before the next folder, the next move and each move back.
TEST(Execute, ChecksRunAgainRightBeforeEachStep) {
  // The change runs after item 0's "index" step, between the two items, so only the checks
  // repeated before the next step can catch it.
  struct Case {
    const char* name;
    std::function<void(JournalFixture&, const std::string& outside)> change;  // after item 0
    const char* folder;  // of the second item; "X" exists
    bool block_second_move;
    std::string message;
    const char* tx_status;
  };
  const std::vector<Case> cases = {
      {"the next source became a link",
       [](JournalFixture& f, const std::string&) {
         // b.pdf is now a link to its own bytes under another name.
         ASSERT_EQ(::rename(f.at("b.pdf").c_str(), f.at("b.real").c_str()), 0);
         ASSERT_EQ(::symlink(f.at("b.real").c_str(), f.at("b.pdf").c_str()), 0);
       },
       "X", false, "整理失败，已恢复先前更改。原因：不允许整理符号链接。", "rolled_back"},
      {"a folder on the way became a link out of the workspace",
       [](JournalFixture& f, const std::string& outside) {
         // X now leads outside the workspace, so creating X/Y there would escape it.
         ASSERT_EQ(::rmdir(f.at("X").c_str()), 0);
         ASSERT_EQ(::symlink(outside.c_str(), f.at("X").c_str()), 0);
       },
       "X/Y", false, "整理失败，已恢复先前更改。原因：目标目录通过链接指向 Workspace 外。", "rolled_back"},
      {"the moved file became a link before its move back",
       [](JournalFixture& f, const std::string&) {
         ASSERT_EQ(::rename(f.at("a2.pdf").c_str(), f.at("a2.real").c_str()), 0);
         ASSERT_EQ(::symlink(f.at("a2.real").c_str(), f.at("a2.pdf").c_str()), 0);
       },
       "X/Y", true, "整理未完成，部分文件无法自动回滚。请使用撤销处理。原因：目标路径已被占用。", "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture fx;
    testing::TempDir outside;
    fx.add_file("a.pdf", "A", "a2.pdf");
    fx.add_file("b.pdf", "B", "b2.pdf", c.folder);
    std::filesystem::create_directories(fx.at("X"));
    const std::string preview = fx.store_preview({{"a.pdf", "", "a2.pdf"}, {"b.pdf", c.folder, "b2.pdf"}});
    TransactionHooks hooks;
    hooks.after_step = [&](std::string_view what) {
      if (what == "index") c.change(fx, outside.path().string());
    };
    hooks.before_move = [&](const std::string&, const std::string& to) {
      if (c.block_second_move && to == fx.at("X/Y/b2.pdf")) fx.dir.write("ws/X/Y/b2.pdf", "in the way");
    };
    EXPECT_EQ(execute(fx, preview, hooks).message(), c.message);
    EXPECT_EQ(tx_status(fx), c.tx_status);
    // In no case may anything be written outside the workspace.
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    EXPECT_EQ(fx.rows("SELECT status FROM transaction_items WHERE item_no=0"),
              (std::vector<std::string>{c.block_second_move ? "applied" : "rolled_back"}));
    if (!c.block_second_move) {
      EXPECT_EQ(read_file(fx.at("a.pdf")), "A");
    }
  }
}

// A move back that is blocked leaves its entry "applied" for the undo, which finishes it later.
TEST_F(ExecuteTest, BlockedRollbackIsLeftForUndo) {
  const std::string preview = five_file_preview();
  TransactionHooks hooks;
  // f3's move is about to fail on the 合同 file, and this blocker at f1.pdf takes the path that f1's
  // move back needs. 二 still returns, so item 1 is rolled back and item 0 stays applied.
  hooks.before_move = [&](const std::string& from, const std::string&) {
    if (from == fx.at("f3.pdf")) fx.dir.write("ws/f1.pdf", "blocks the way back");
  };
  fx.dir.write("ws/合同", "not a folder");
  EXPECT_EQ(execute(preview, hooks).message(),
            std::string("整理未完成，部分文件无法自动回滚。请使用撤销处理。原因：文件移动失败：") + std::strerror(ENOTDIR));
  EXPECT_EQ(tx_status(), "interrupted");
  EXPECT_EQ(item_statuses(), (std::vector<std::string>{"0|applied", "1|rolled_back", "2|pending", "3|pending", "4|pending"}));
  EXPECT_EQ(read_file(fx.at("归档/2024/一.pdf")), "content 1");
  EXPECT_TRUE(exists_no_follow(fx.at("归档/2024")));  // still holds the file

  // The first undo pauses on the occupied old path; once the blocker is removed, the next undo
  // moves the remaining file.
  EXPECT_EQ(undo().message(), "撤销暂停：原路径已被占用：" + fx.at("f1.pdf"));
  ::unlink(fx.at("f1.pdf").c_str());
  Result<TransactionResult> u = undo();
  ASSERT_TRUE(u.ok()) << u.message();
  EXPECT_EQ(u->undone, 1u);
  ::unlink(fx.at("合同").c_str());
  expect_five_files_untouched();
  EXPECT_EQ(tree(fx.root), (std::set<std::string>{"f1.pdf", "f2.pdf", "f3.pdf", "f4.pdf", "f5.pdf"}));
}

// While jobLock is held elsewhere, both job runners refuse; after a run, the lock is free again.
TEST_F(ExecuteTest, JobLocks) {
  fx.add_file("a.pdf", "A", "b.pdf");
  const std::string preview = fx.store_preview({{"a.pdf", "", "b.pdf"}});
  {
    std::optional<JobGuard> busy = fx.state->jobLock.try_lock();
    EXPECT_EQ(run_execute_job(fx.state, fx.workspace_id, preview).message(), "已有任务正在运行。");
    EXPECT_EQ(run_undo_job(fx.state, fx.workspace_id).message(), "已有任务正在运行。");
  }
  Result<TransactionResult> r = run_execute_job(fx.state, fx.workspace_id, preview);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(fx.state->jobLock.try_lock().has_value());  // released again
  ASSERT_TRUE(run_undo_job(fx.state, fx.workspace_id).ok());
  EXPECT_EQ(read_file(fx.at("a.pdf")), "A");

  // A StoreGuard unwound by an exception leaves the store reported as unavailable, yet the job
  // lock is still released each time.
  try {
    StoreGuard guard = fx.lock();
    throw std::runtime_error("a fault while the store is held");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run_execute_job(fx.state, fx.workspace_id, preview).message(), "本地数据库暂时不可用。");
  EXPECT_EQ(run_undo_job(fx.state, fx.workspace_id).message(), "本地数据库暂时不可用。");
  EXPECT_TRUE(fx.state->jobLock.try_lock().has_value());
}

}  // namespace
}  // namespace quorvane
