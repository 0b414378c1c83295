#include "transactions/undo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "database/store.h"
#include "journal_fixture.h"
#include "platform/move_seams.h"
#include "run_killed_at.h"
#include "transactions/own_entries.h"
#include "platform/test_mount.h"
#include "transactions/execute.h"

namespace quorvane {
namespace {

using testing::exists_no_follow;
using testing::JournalFixture;
using testing::read_file;
using testing::TempDir;
using testing::tree;

struct UndoWorld {
  // Executes a preview of a.pdf -> 合同/2024/甲.pdf and b.pdf -> 乙.pdf; answers the transaction id.
  std::string organise() {
    fx.add_file("a.pdf", "A", "甲.pdf", "合同/2024");
    fx.add_file("b.pdf", "B", "乙.pdf");
    const std::string preview = fx.store_preview({{"a.pdf", "合同/2024", "甲.pdf"}, {"b.pdf", "", "乙.pdf"}});
    auto guard = fx.lock();
    Result<TransactionResult> r = execute_preview(guard.db(), fx.workspace_id, preview);
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? r->id : "";
  }
  Result<TransactionResult> undo(const TransactionHooks& hooks = {}) {
    auto guard = fx.lock();
    return undo_transaction(guard.db(), fx.workspace_id, hooks);
  }
  void expect_back() {
    EXPECT_EQ(read_file(fx.at("a.pdf")), "A");
    EXPECT_EQ(read_file(fx.at("b.pdf")), "B");
    EXPECT_EQ(fx.file(fx.ids["a.pdf"]).path, fx.at("a.pdf"));
    EXPECT_EQ(fx.file(fx.ids["b.pdf"]).path, fx.at("b.pdf"));
  }

  JournalFixture fx;
};

class UndoTest : public ::testing::Test, public UndoWorld {};

TEST_F(UndoTest, PutsEverythingBack) {
  const std::string tx = organise();
  Result<TransactionResult> r = undo();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->id, tx);
  EXPECT_EQ(r->status, "undone");
  EXPECT_EQ(r->undone, 2u);
  EXPECT_EQ(r->applied, 0u);
  EXPECT_EQ(r->message, "已撤销 2 个文件操作。");
  ASSERT_EQ(r->items.size(), 2u);  // newest first
  EXPECT_EQ(r->items[0].fileId, fx.ids["b.pdf"]);
  EXPECT_EQ(r->items[1].oldPath, fx.at("合同/2024/甲.pdf"));
  EXPECT_EQ(r->items[1].newPath, fx.at("a.pdf"));
  EXPECT_EQ(r->items[1].kind, "UNDO");
  EXPECT_FALSE(r->items[1].message.has_value());
  expect_back();
  EXPECT_EQ(tree(fx.root), (std::set<std::string>{"a.pdf", "b.pdf"}));
  FileRecord a = fx.file(fx.ids["a.pdf"]);
  EXPECT_EQ(a.status, "suggested");
  EXPECT_EQ(a.analysis->suggestedName, "甲.pdf");
  EXPECT_EQ(a.analysis->originalName, "a.pdf");
  EXPECT_EQ(fx.scalar("SELECT status FROM transactions"), "undone");
  EXPECT_EQ(fx.rows("SELECT status FROM transaction_items"), (std::vector<std::string>{"undone", "undone"}));
  EXPECT_EQ(fx.scalar("SELECT message FROM activity WHERE kind='undo'"), "撤销整理：2 个文件。");
  EXPECT_EQ(undo().message(), "没有可撤销的整理记录。");
}

TEST_F(UndoTest, ChoosesTheNewestUndoableTransaction) {
  EXPECT_EQ(undo().message(), "没有可撤销的整理记录。");
  fx.exec("UPDATE workspaces SET root_path=NULL");
  EXPECT_EQ(undo().message(), "请先选择 Workspace 文件夹。");
  fx.exec("UPDATE workspaces SET root_path='" + fx.root + "'");
  for (const char* row : {"'t1','applied','2026-01-01'", "'t2','applied','2026-01-02'", "'t3','undone','2026-01-03'",
                          "'t4','rolled_back','2026-01-03'", "'t5','interrupted','2026-01-02'"}) {
    const std::string r(row);
    const std::string id = r.substr(0, 4), rest = r.substr(5);
    fx.exec("INSERT INTO transactions VALUES(" + id + ",'" + fx.workspace_id + "'," + rest + "," + rest.substr(rest.rfind(',') + 1) + ")");
  }
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    Result<TransactionResult> r = undo();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->undone, 0u);
    order.push_back(r->id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"t5", "t2", "t1"}));  // t5 was inserted after t2
  EXPECT_EQ(undo().message(), "没有可撤销的整理记录。");
}

// Whatever stands in the way pauses the undo before anything moves.
TEST(Undo, Pauses) {
  struct Case {
    const char* name;
    std::function<void(JournalFixture&)> change;
    std::string expected;  // "@" stands for the workspace folder
  };
  const std::vector<Case> cases = {
      {"moved file edited", [](JournalFixture& f) { f.dir.write("ws/合同/2024/甲.pdf", "edited"); },
       "撤销暂停：文件内容已被修改：@/合同/2024/甲.pdf"},
      {"old path taken", [](JournalFixture& f) { f.dir.write("ws/a.pdf", "new"); }, "撤销暂停：原路径已被占用：@/a.pdf"},
      {"old path taken with other letter case", [](JournalFixture& f) { f.dir.write("ws/A.PDF", "new"); },
       "撤销暂停：原路径已被占用：@/a.pdf"},
      {"old path now a dangling link", [](JournalFixture& f) { (void)::symlink("/nowhere", f.at("a.pdf").c_str()); },
       "撤销暂停：原路径已被占用：@/a.pdf"},
      {"moved file deleted", [](JournalFixture& f) { ::unlink(f.at("合同/2024/甲.pdf").c_str()); },
       "撤销暂停：整理后的文件缺失：@/合同/2024/甲.pdf"},
      {"moved file replaced by a link", [](JournalFixture& f) {
         ::unlink(f.at("合同/2024/甲.pdf").c_str());
         (void)::symlink(f.at("乙.pdf").c_str(), f.at("合同/2024/甲.pdf").c_str());
       },
       "撤销暂停：整理后的文件缺失：@/合同/2024/甲.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UndoWorld t;
    t.organise();
    c.change(t.fx);
    std::string expected = c.expected;
    expected.replace(expected.find('@'), 1, t.fx.root);
    EXPECT_EQ(t.undo().message(), expected);
    EXPECT_EQ(read_file(t.fx.at("乙.pdf")), "B");  // the newer item was not moved either
    EXPECT_EQ(t.fx.scalar("SELECT status FROM transactions"), "applied");
  }
}

// b.pdf is back at its old path (a move back that was never recorded), and something else now
// stands at its new path 乙.pdf: it stays, and the undo finishes. A second copy of its recorded
// content or a second name of the file that the user made is the user's too: nothing the journal
// shows the program made, so the undo pauses and both stay.
TEST(Undo, FileBackWhileSomethingElseStandsAtItsNewPath) {
  struct Case {
    const char* name;
    std::function<void(JournalFixture&)> put;
    bool second_copy;
  };
  const std::vector<Case> cases = {
      {"another file", [](JournalFixture& f) { f.dir.write("ws/乙.pdf", "someone else's"); }, false},
      {"an empty folder", [](JournalFixture& f) { ::mkdir(f.at("乙.pdf").c_str(), 0755); }, false},
      {"a dangling link", [](JournalFixture& f) { (void)::symlink("/nowhere", f.at("乙.pdf").c_str()); }, false},
      {"a copy of the same content", [](JournalFixture& f) { f.dir.write("ws/乙.pdf", "B"); }, true},
      {"a second name of the file",
       [](JournalFixture& f) { ASSERT_EQ(::link(f.at("b.pdf").c_str(), f.at("乙.pdf").c_str()), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UndoWorld t;
    t.organise();
    ASSERT_EQ(::rename(t.fx.at("乙.pdf").c_str(), t.fx.at("b.pdf").c_str()), 0);
    c.put(t.fx);
    Result<TransactionResult> r = t.undo();
    if (c.second_copy) {
      EXPECT_EQ(r.message(), "撤销暂停：原路径已被占用：" + t.fx.at("b.pdf"));
      EXPECT_EQ(read_file(t.fx.at("b.pdf")), "B");
      EXPECT_EQ(read_file(t.fx.at("乙.pdf")), "B");
      EXPECT_EQ(t.fx.rows("SELECT status FROM transaction_items"), (std::vector<std::string>{"applied", "applied"}));
      EXPECT_EQ(t.fx.scalar("SELECT status FROM transactions"), "applied");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    t.expect_back();
    EXPECT_EQ(t.fx.rows("SELECT status FROM transaction_items"), (std::vector<std::string>{"undone", "undone"}));
    EXPECT_EQ(r->undone, 1u);  // a.pdf moved back; b.pdf finished in place
    EXPECT_TRUE(exists_no_follow(t.fx.at("乙.pdf")));  // left as it was found
    if (c.name == std::string("another file")) {
      EXPECT_EQ(read_file(t.fx.at("乙.pdf")), "someone else's");
    }
    EXPECT_EQ(t.fx.rows("SELECT status FROM transaction_items"), (std::vector<std::string>{"undone", "undone"}));
  }
}

// A journal item whose old and new paths are one entry, reached through the folder 甲 and the same
// folder mounted a second time at 乙: the file's only name there, never a second one to remove. The
// undo pauses at it, and the file stays, whether it is one entry at the check, is one entry of a
// file with a further name elsewhere (which the count of names alone does not tell), or becomes one
// (the program's own second name taken away and the folder mounted) just before the removal; once
// the second mount is gone, the next undo finishes.
TEST(Undo, PausesWhereOldAndNewPathAreOneEntry) {
  enum class When { kAtTheCheck, kWithAFurtherName, kByTheRemoval };
  struct Case {
    const char* name;
    When when;
    const char* status;  // of the transaction after the pause
  } cases[] = {
      // The first case finds out whether a folder can be mounted here.
      {"one entry at the check", When::kAtTheCheck, "applied"},
      {"one entry with a further name", When::kWithAFurtherName, "applied"},
      {"one entry by the removal", When::kByTheRemoval, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalFixture fx;
    const std::string id = fx.add_file("甲/x.pdf", "X", "x.pdf");
    ASSERT_EQ(::mkdir(fx.at("乙").c_str(), 0755), 0);
    const std::string old_path = fx.at("甲/x.pdf"), new_path = fx.at("乙/x.pdf");
    std::set<std::string> entries{"甲/", "甲/x.pdf", "乙/", "乙/x.pdf"};
    std::optional<testing::BindMount> twice;
    const auto mount_twice = [&] { twice.emplace(fx.at("甲"), fx.at("乙")); };
    if (c.when == When::kByTheRemoval) {
      ASSERT_EQ(::link(old_path.c_str(), new_path.c_str()), 0);
    } else {
      if (c.when == When::kWithAFurtherName) {
        ASSERT_EQ(::link(old_path.c_str(), fx.at("x-link.pdf").c_str()), 0);
        entries.insert("x-link.pdf");
      }
      mount_twice();
      if (!twice->mounted()) {
        GTEST_SKIP() << twice->reason();
      }
    }
    fx.exec("INSERT INTO transactions(id,workspace_id,status,created_at,updated_at) VALUES('bound','" +
            fx.workspace_id + "','applied','t','t')");
    fx.exec("INSERT INTO transaction_items(transaction_id,item_no,file_id,old_path,new_path,sha256,analysis_json,"
            "status,source_access) VALUES('bound',0,'" + id + "','" + old_path + "','" + new_path + "','" +
            fx.file(id).sha256 + "',NULL,'applied',NULL)");
    fx.exec("UPDATE files SET path='" + new_path + "' WHERE id='" + id + "'");
    if (c.when == When::kByTheRemoval) {
      // The second name is the program's own: a move by link cut off before its unlink.
      struct stat st {};
      ASSERT_EQ(::stat(new_path.c_str(), &st), 0);
      fx.exec("INSERT INTO transaction_entries(transaction_id,item_no,folder,name,kind,device,inode) VALUES('bound',0,'" +
              fx.at("乙") + "','x.pdf','link'," + std::to_string(st.st_dev) + "," + std::to_string(st.st_ino) + ")");
    }
    TransactionHooks hooks;
    hooks.after_step = [&](std::string_view step) {
      if (step != "undoing" || c.when != When::kByTheRemoval) return;
      ASSERT_EQ(::unlink(new_path.c_str()), 0);
      mount_twice();
      ASSERT_TRUE(twice->mounted()) << twice->reason();
    };
    Result<TransactionResult> paused = [&] {
      auto guard = fx.lock();
      return undo_transaction(guard.db(), fx.workspace_id, hooks);
    }();
    EXPECT_EQ(paused.message(), "撤销暂停：原路径已被占用：" + old_path);
    EXPECT_EQ(fx.scalar("SELECT status FROM transactions"), c.status);
    EXPECT_EQ(read_file(old_path), "X");
    EXPECT_EQ(tree(fx.root), entries);

    twice.reset();
    Result<TransactionResult> undone = [&] {
      auto guard = fx.lock();
      return undo_transaction(guard.db(), fx.workspace_id);
    }();
    ASSERT_TRUE(undone.ok()) << undone.message();
    EXPECT_EQ(read_file(old_path), "X");
    EXPECT_EQ(fx.file(id).path, old_path);
  }
}

// The workspace folder renamed away and a link put at its name, to a copy of it made before the
// transaction or to the folder itself: the undo refuses before any change; once the folder is
// back at its name, it undoes.
TEST(Undo, RefusesAWorkspaceFolderThatIsNoLongerItself) {
  for (bool to_copy : {true, false}) {
    SCOPED_TRACE(to_copy ? "a link to a copy" : "a link to the folder itself");
    UndoWorld t;
    const std::string moved_away = t.fx.root + "-moved";
    const std::string copy = t.fx.root + "-copy";
    t.organise();
    // The folder as it was before the transaction.
    std::filesystem::create_directory(copy);
    t.fx.dir.write("ws-copy/a.pdf", "A");
    t.fx.dir.write("ws-copy/b.pdf", "B");
    const std::set<std::string> organised = tree(t.fx.root);
    ASSERT_EQ(::rename(t.fx.root.c_str(), moved_away.c_str()), 0);
    ASSERT_EQ(::symlink((to_copy ? copy : moved_away).c_str(), t.fx.root.c_str()), 0);

    EXPECT_EQ(t.undo().message(), "撤销暂停：工作区文件夹已被移动或替换：" + t.fx.root);
    EXPECT_EQ(t.fx.scalar("SELECT status FROM transactions"), "applied");
    EXPECT_EQ(t.fx.rows("SELECT status FROM transaction_items"), (std::vector<std::string>{"applied", "applied"}));
    EXPECT_EQ(tree(moved_away), organised);

    ASSERT_EQ(::unlink(t.fx.root.c_str()), 0);
    ASSERT_EQ(::rename(moved_away.c_str(), t.fx.root.c_str()), 0);
    Result<TransactionResult> r = t.undo();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->undone, 2u);
    t.expect_back();
  }
}

// The user's own files with the private names of a move between file systems, in the items'
// folders, some holding an item's recorded content: moves within one file system make no temporary
// file and set nothing aside, so their undo leaves every one of them as it was.
TEST_F(UndoTest, LeavesTheUsersFilesWithPrivateLookingNamesAlone) {
  organise();
  const std::map<std::string, std::string> users = {
      {".quorvane-move-0123456789abcdef", std::string("\0\xff the user's bytes", 19)},
      {".quorvane-aside-0123456789abcdef", "B"},
      {"合同/2024/.quorvane-move-00000000000000aa", "A"},
      {"合同/2024/.quorvane-aside-00000000000000bb", "the user's notes"},
  };
  for (const auto& [name, bytes] : users) fx.dir.write("ws/" + name, bytes);
  Result<TransactionResult> r = undo();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->undone, 2u);
  expect_back();
  std::set<std::string> expected{"a.pdf", "b.pdf", "合同/", "合同/2024/"};
  for (const auto& [name, bytes] : users) {
    expected.insert(name);
    EXPECT_EQ(read_file(fx.at(name)), bytes) << name;
  }
  EXPECT_EQ(tree(fx.root), expected);
}

TEST_F(UndoTest, RecreatesADeletedOldFolderAndKeepsAFolderThatHoldsAnotherFile) {
  fx.add_file("old/a.pdf", "A", "a.pdf", "新");
  const std::string preview = fx.store_preview({{"old/a.pdf", "新", "a.pdf"}});
  {
    auto guard = fx.lock();
    ASSERT_TRUE(execute_preview(guard.db(), fx.workspace_id, preview).ok());
  }
  ASSERT_EQ(::rmdir(fx.at("old").c_str()), 0);
  fx.dir.write("ws/新/other.pdf", "someone else's");
  Result<TransactionResult> r = undo();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(read_file(fx.at("old/a.pdf")), "A");
  EXPECT_EQ(tree(fx.root), (std::set<std::string>{"old/", "old/a.pdf", "新/", "新/other.pdf"}));
}

TEST_F(UndoTest, RecordedFoldersAreRemovedOnlyAsRealEmptyFoldersInside) {
  organise();
  TempDir outside;
  std::filesystem::create_directories(outside.path() / "empty");
  // The recorded folder 合同/2024 becomes a link to an empty folder elsewhere, and 合同 a link.
  const std::string moved = fx.at("合同/2024/甲.pdf");
  ASSERT_EQ(::rename(moved.c_str(), fx.at("甲.pdf").c_str()), 0);
  ASSERT_EQ(::rmdir(fx.at("合同/2024").c_str()), 0);
  ASSERT_EQ(::symlink((outside.path() / "empty").c_str(), fx.at("合同/2024").c_str()), 0);
  fx.exec("UPDATE transaction_items SET new_path='" + fx.at("甲.pdf") + "' WHERE item_no=0");
  fx.exec("INSERT INTO transaction_directories VALUES((SELECT id FROM transactions),'" + fx.root + "')");
  fx.exec("INSERT INTO transaction_directories VALUES((SELECT id FROM transactions),'" +
          (outside.path() / "empty").string() + "')");
  Result<TransactionResult> r = undo();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(std::filesystem::is_symlink(fx.at("合同/2024")));
  EXPECT_TRUE(std::filesystem::is_directory(outside.path() / "empty"));
  EXPECT_TRUE(std::filesystem::is_directory(fx.root));
  expect_back();
}

TEST_F(UndoTest, MoveBackFailingMidwayIsInterruptedAndCanBeRetried) {
  fx.add_file("a.pdf", "A", "a.pdf", "x/y");
  fx.add_file("old/b.pdf", "B", "b.pdf", "x/y");
  const std::string preview = fx.store_preview({{"a.pdf", "x/y", "a.pdf"}, {"old/b.pdf", "x/y", "b.pdf"}});
  {
    auto guard = fx.lock();
    ASSERT_TRUE(execute_preview(guard.db(), fx.workspace_id, preview).ok());
  }
  ASSERT_EQ(::rmdir(fx.at("old").c_str()), 0);
  TransactionHooks hooks;
  hooks.before_move = [&](const std::string&, const std::string& to) {
    if (to == fx.at("a.pdf")) fx.dir.write("ws/a.pdf", "late arrival");
  };
  // b goes back first (into its re-created folder), then a's old path is taken at the last moment.
  EXPECT_EQ(undo(hooks).message(), "撤销中断，已恢复 1 个文件，可再次尝试。原因：目标路径已被占用。");
  EXPECT_EQ(fx.scalar("SELECT status FROM transactions"), "interrupted");
  EXPECT_EQ(read_file(fx.at("old/b.pdf")), "B");
  EXPECT_EQ(read_file(fx.at("x/y/a.pdf")), "A");
  ::unlink(fx.at("a.pdf").c_str());
  Result<TransactionResult> r = undo();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->undone, 1u);
  EXPECT_EQ(tree(fx.root), (std::set<std::string>{"a.pdf", "old/", "old/b.pdf"}));
}

TEST_F(UndoTest, StoreFailures) {
  organise();
  fx.exec("CREATE TRIGGER fail BEFORE UPDATE ON transaction_items WHEN NEW.status='undone' AND NEW.item_no=0 "
          "BEGIN SELECT RAISE(ABORT,'boom'); END");
  EXPECT_EQ(undo().message(), "boom");
  EXPECT_EQ(fx.scalar("SELECT status FROM transactions"), "undoing");
  fx.exec("DROP TRIGGER fail");
  fx.exec("CREATE TRIGGER fail BEFORE INSERT ON activity BEGIN SELECT RAISE(ABORT,'boom'); END");
  // The file already back is finished in place; the failed log entry does not fail the undo.
  Result<TransactionResult> r = undo();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->undone, 0u);
  EXPECT_EQ(fx.scalar("SELECT status FROM transactions"), "undone");
  expect_back();
  EXPECT_EQ(tree(fx.root), (std::set<std::string>{"a.pdf", "b.pdf"}));
}

// Journal states a crash can leave, built by hand, then the store reopened and undone.
TEST_F(UndoTest, FinishesWhatACrashLeft) {
  const char* names[] = {"p.pdf", "q.pdf", "r.pdf", "s.pdf", "t.pdf", "u.pdf"};
  for (const char* n : names) fx.add_file(n, std::string("bytes of ") + n, n);
  const std::string tx = "crashed";
  fx.exec("INSERT INTO transactions VALUES('" + tx + "','" + fx.workspace_id + "','undoing','t','t')");
  fx.exec("INSERT INTO transaction_directories VALUES('" + tx + "','" + fx.at("新") + "')");
  fx.exec("INSERT INTO transaction_directories VALUES('" + tx + "','" + fx.at("never made") + "')");
  ASSERT_EQ(::mkdir(fx.at("新").c_str(), 0755), 0);
  auto item = [&](int no, const char* name, const char* status) {
    const FileRecord f = fx.file(fx.ids[name]);
    fx.exec("INSERT INTO transaction_items(transaction_id,item_no,file_id,old_path,new_path,sha256,analysis_json,status) VALUES('" + tx + "'," + std::to_string(no) + ",'" + f.id + "','" + f.path +
            "','" + fx.at(std::string("新/") + name) + "','" + f.sha256 + "',NULL,'" + status + "')");
  };
  auto move_on_disk = [&](const char* name) {
    ASSERT_EQ(::rename(fx.at(name).c_str(), fx.at(std::string("新/") + name).c_str()), 0);
  };
  auto move_in_index = [&](const char* name) {
    fx.exec("UPDATE files SET path='" + fx.at(std::string("新/") + name) + "' WHERE id='" + fx.ids[name] + "'");
  };
  item(0, "p.pdf", "applied");  // moved, marked, index updated
  move_on_disk("p.pdf");
  move_in_index("p.pdf");
  item(1, "q.pdf", "applied");  // moved and marked, index not yet updated
  move_on_disk("q.pdf");
  item(2, "r.pdf", "pending");  // moved, not yet marked
  move_on_disk("r.pdf");
  item(3, "s.pdf", "pending");  // never moved
  item(4, "t.pdf", "undone");   // the cut-off undo put it back and marked it
  item(5, "u.pdf", "applied");  // the cut-off undo put it back, index and mark not yet done
  move_in_index("u.pdf");
  {
    Result<Database> reopened = open_database(fx.dbPath);
    ASSERT_TRUE(reopened.ok()) << reopened.message();
  }
  EXPECT_EQ(fx.scalar("SELECT status FROM transactions"), "interrupted");
  Result<TransactionResult> r = undo();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->undone, 3u);
  for (const char* n : names) {
    EXPECT_EQ(read_file(fx.at(n)), std::string("bytes of ") + n) << n;
    EXPECT_EQ(fx.file(fx.ids[n]).path, fx.at(n)) << n;
  }
  EXPECT_EQ(tree(fx.root), (std::set<std::string>{"p.pdf", "q.pdf", "r.pdf", "s.pdf", "t.pdf", "u.pdf"}));
  EXPECT_EQ(fx.rows("SELECT DISTINCT status FROM transaction_items"), (std::vector<std::string>{"undone"}));
}

// After a completed transaction the user makes a new file at an old path: empty, or with the
// moved file's very bytes. It is the user's, not anything the program made: the undo pauses before
// it changes anything, and both files stay as they are, the index and the journal too.
TEST(Undo, PausesAtTheUsersFileAtAnOldPathWhateverItHolds) {
  struct Case {
    const char* name;
    const char* bytes;
  } cases[] = {{"an empty file", ""}, {"a file with the same bytes", "A"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UndoWorld t;
    t.organise();
    t.fx.dir.write("ws/a.pdf", c.bytes);
    EXPECT_EQ(t.undo().message(), "撤销暂停：原路径已被占用：" + t.fx.at("a.pdf"));
    EXPECT_EQ(read_file(t.fx.at("a.pdf")), c.bytes);
    EXPECT_EQ(read_file(t.fx.at("合同/2024/甲.pdf")), "A");
    EXPECT_EQ(read_file(t.fx.at("乙.pdf")), "B");  // the newer item was not undone either
    EXPECT_EQ(t.fx.file(t.fx.ids["a.pdf"]).path, t.fx.at("合同/2024/甲.pdf"));
    EXPECT_EQ(t.fx.rows("SELECT status FROM transaction_items"), (std::vector<std::string>{"applied", "applied"}));
    EXPECT_EQ(t.fx.scalar("SELECT status FROM transactions"), "applied");
  }
}

// The user put the newer file back at its old path by hand, and a file of their own stands at the
// older one's: the undo pauses there, the newer item finished all the same (undone, its index row
// at the path where it stands), and once the way is clear the next undo takes back the other.
TEST(Undo, AnItemAlreadyBackStaysFinishedWhenALaterOnePauses) {
  UndoWorld t;
  const std::string tx = t.organise();
  std::filesystem::rename(t.fx.at("乙.pdf"), t.fx.at("b.pdf"));
  t.fx.dir.write("ws/a.pdf", "mine");
  EXPECT_EQ(t.undo().message(), "撤销暂停：原路径已被占用：" + t.fx.at("a.pdf"));
  EXPECT_EQ(t.fx.rows("SELECT item_no,status FROM transaction_items ORDER BY item_no", 2),
            (std::vector<std::string>{"0|applied", "1|undone"}));
  EXPECT_EQ(t.fx.scalar("SELECT status FROM transactions"), "applied");
  EXPECT_EQ(t.fx.file(t.fx.ids["b.pdf"]).path, t.fx.at("b.pdf"));
  EXPECT_EQ(t.fx.file(t.fx.ids["a.pdf"]).path, t.fx.at("合同/2024/甲.pdf"));

  std::filesystem::remove(t.fx.at("a.pdf"));
  Result<TransactionResult> r = t.undo();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->message, "已撤销 1 个文件操作。");
  t.expect_back();
}

// A move across file systems whose records could not be dropped once it finished (the store
// refused at that instant) leaves a record of its copy, which is the moved file itself now. The
// user then puts a file with equal bytes at the old path: the undo pauses there, and both stay.
TEST(Undo, AFinishedMovesLeftoverCopyRecordRemovesNothing) {
  UndoWorld t;
  t.fx.exec("CREATE TRIGGER kept BEFORE DELETE ON transaction_entries BEGIN SELECT RAISE(ABORT,'locked'); END");
  {
    testing::AcrossFileSystems across;
    t.organise();
  }
  t.fx.exec("DROP TRIGGER kept");
  ASSERT_NE(t.fx.scalar("SELECT count(*) FROM transaction_entries WHERE kind='copy'"), "0");
  t.fx.dir.write("ws/a.pdf", "A");
  EXPECT_EQ(t.undo().message(), "撤销暂停：原路径已被占用：" + t.fx.at("a.pdf"));
  EXPECT_EQ(read_file(t.fx.at("a.pdf")), "A");
  EXPECT_EQ(read_file(t.fx.at("合同/2024/甲.pdf")), "A");
  EXPECT_EQ(read_file(t.fx.at("乙.pdf")), "B");
}

// An undo across file systems killed in its last step, with the organised file set aside, and then
// a save by a program that had it open reaches that file: the next undo never answers done while
// that save is anywhere but where the user sees it, and nothing of the program's is left.
TEST(Undo, ASaveIntoASourceSetAsideByACutUndoIsNeverLeftBehindASuccess) {
  UndoWorld t;
  testing::AcrossFileSystems across;
  t.organise();
  ASSERT_TRUE(testing::run_killed_at(t.fx.dbPath, "source set aside", 1, [&](Database& db, const TransactionHooks& hooks) {
    (void)undo_transaction(db, t.fx.workspace_id, hooks);
  }));
  std::string aside;
  for (const std::string& e : tree(t.fx.root)) {
    if (e.find(".quorvane-aside-") != std::string::npos) aside = t.fx.at(e);
  }
  ASSERT_FALSE(aside.empty());
  t.fx.dir.write(aside.substr(t.fx.dir.path().string().size() + 1), "their late save");

  Result<TransactionResult> undone = t.undo();
  std::string saved_at;
  for (const std::string& e : tree(t.fx.root)) {
    EXPECT_EQ(e.find(".quorvane-"), std::string::npos) << e;
    if (!e.empty() && e.back() != '/' && read_file(t.fx.at(e)) == "their late save") saved_at = e;
  }
  EXPECT_FALSE(saved_at.empty());
  if (undone.ok()) {
    EXPECT_EQ(saved_at, "a.pdf") << undone->message;
  }
}

// A temporary copy left by a cut-off move whose folder cannot be reached now (a file stands at its
// path): the undo pauses, naming the place, and keeps the record; once the folder is back, the next
// undo takes the copy away.
TEST(Undo, AnEntryOutOfReachPausesAndIsTakenBackLater) {
  UndoWorld t;
  t.fx.add_file("a.pdf", "A", "甲.pdf", "合同");
  const std::string preview = t.fx.store_preview({{"a.pdf", "合同", "甲.pdf"}});
  {
    testing::AcrossFileSystems across;
    ASSERT_TRUE(testing::run_killed_at(t.fx.dbPath, "copy written", 1, [&](Database& db, const TransactionHooks& hooks) {
      (void)execute_preview(db, t.fx.workspace_id, preview, hooks);
    }));
  }
  std::filesystem::rename(t.fx.at("合同"), t.fx.at("合同.away"));
  t.fx.dir.write("ws/合同", "a file where the folder was");
  EXPECT_EQ(t.undo().message(), "撤销暂停：" + t.fx.at("合同") + "：" + std::strerror(ENOTDIR));
  EXPECT_EQ(t.fx.scalar("SELECT count(*) FROM transaction_entries"), "1");

  std::filesystem::remove(t.fx.at("合同"));
  std::filesystem::rename(t.fx.at("合同.away"), t.fx.at("合同"));
  Result<TransactionResult> undone = t.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(tree(t.fx.root), (std::set<std::string>{"a.pdf"}));
  EXPECT_EQ(t.fx.scalar("SELECT count(*) FROM transaction_entries"), "0");
}

// A transaction cut off in its copy and no longer the one an undo takes (a newer one was made
// since, say) still had a temporary copy recorded: the start of the program takes it away by its
// record, and then the records go.
TEST(Undo, TheStartSweepsLeftoversOfEveryTransaction) {
  UndoWorld t;
  t.fx.add_file("a.pdf", "A", "甲.pdf");
  const std::string preview = t.fx.store_preview({{"a.pdf", "", "甲.pdf"}});
  {
    testing::AcrossFileSystems across;
    ASSERT_TRUE(testing::run_killed_at(t.fx.dbPath, "copy written", 1, [&](Database& db, const TransactionHooks& hooks) {
      (void)execute_preview(db, t.fx.workspace_id, preview, hooks);
    }));
  }
  t.fx.exec("UPDATE transactions SET status='rolled_back'");
  ASSERT_EQ(t.fx.scalar("SELECT count(*) FROM transaction_entries"), "1");
  const std::set<std::string> left = tree(t.fx.root);
  ASSERT_EQ(left.size(), 2u);  // a.pdf and the temporary copy beside it
  {
    auto guard = t.fx.lock();
    sweep_leftover_entries_everywhere(guard.db());
  }
  EXPECT_EQ(tree(t.fx.root), (std::set<std::string>{"a.pdf"}));
  EXPECT_EQ(read_file(t.fx.at("a.pdf")), "A");
  EXPECT_EQ(t.fx.scalar("SELECT count(*) FROM transaction_entries"), "0");
}

// Two workspaces bound to one folder: the first renames f.pdf to g.pdf, the second then renames a
// file with the same bytes to f.pdf. Undone in either order, no file is removed: the first undo
// pauses where the other's file stands at its old path, or each goes back in turn.
TEST(Undo, TwoWorkspacesOnOneFolderNeverRemoveEachOthersFiles) {
  for (bool first_of_the_first : {true, false}) {
    SCOPED_TRACE(first_of_the_first ? "the first workspace undone first" : "the second workspace undone first");
    JournalFixture fx;
    std::string second_id;
    {
      auto guard = fx.lock();
      Result<Workspace> second = insert_workspace(guard.db(), "W2", fx.root, false);
      ASSERT_TRUE(second.ok()) << second.message();
      second_id = second->id;
    }
    fx.add_file("f.pdf", "same bytes", "g.pdf");
    const std::string first_preview = fx.store_preview({{"f.pdf", "", "g.pdf"}});
    ASSERT_TRUE([&] {
      auto guard = fx.lock();
      return execute_preview(guard.db(), fx.workspace_id, first_preview);
    }().ok());
    // The second workspace's own file, indexed there, with the same bytes.
    const std::string first_workspace = fx.workspace_id;
    fx.workspace_id = second_id;
    fx.add_file("h.pdf", "same bytes", "f.pdf");
    const std::string second_preview = fx.store_preview({{"h.pdf", "", "f.pdf"}});
    ASSERT_TRUE([&] {
      auto guard = fx.lock();
      return execute_preview(guard.db(), second_id, second_preview);
    }().ok());
    const std::set<std::string> both{"f.pdf", "g.pdf"};
    ASSERT_EQ(tree(fx.root), both);
    auto undo_of = [&](const std::string& id) {
      auto guard = fx.lock();
      return undo_transaction(guard.db(), id);
    };
    if (first_of_the_first) {
      EXPECT_EQ(undo_of(first_workspace).message(), "撤销暂停：原路径已被占用：" + fx.at("f.pdf"));
      EXPECT_EQ(tree(fx.root), both);
    }
    Result<TransactionResult> second_undone = undo_of(second_id);
    ASSERT_TRUE(second_undone.ok()) << second_undone.message();
    Result<TransactionResult> first_undone = undo_of(first_workspace);
    ASSERT_TRUE(first_undone.ok()) << first_undone.message();
    EXPECT_EQ(tree(fx.root), (std::set<std::string>{"f.pdf", "h.pdf"}));
    EXPECT_EQ(read_file(fx.at("f.pdf")), "same bytes");
    EXPECT_EQ(read_file(fx.at("h.pdf")), "same bytes");
    EXPECT_EQ(fx.file(fx.ids["f.pdf"]).path, fx.at("f.pdf"));
    EXPECT_EQ(fx.file(fx.ids["h.pdf"]).path, fx.at("h.pdf"));
  }
}

TEST(EnsureOriginalDir, MakesTheMissingFoldersInsideOnly) {
  JournalFixture fx;
  Result<WorkspaceRoot> root = open_workspace_root(fx.root);
  ASSERT_TRUE(root.ok()) << root.message();
  const auto ensure_original_dir = [&root](const std::string& old_path) {
    return quorvane::ensure_original_dir(*root, old_path);
  };
  Result<std::vector<std::string>> made = ensure_original_dir(fx.at("a/b/c.pdf"));
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_EQ(*made, (std::vector<std::string>{fx.at("a"), fx.at("a/b")}));
  EXPECT_TRUE(ensure_original_dir(fx.at("a/b/c.pdf"))->empty());
  fx.dir.write("ws/file", "x");
  EXPECT_EQ(ensure_original_dir(fx.at("file/d/c.pdf")).message(),
            std::string("无法恢复原目录：") + std::strerror(ENOTDIR));
  EXPECT_EQ(ensure_original_dir(fx.at("../c.pdf")).message(), "目标目录无效。");
  EXPECT_EQ(ensure_original_dir("/tmp/elsewhere/c.pdf").message(), "目标目录通过链接指向 Workspace 外。");
}

}  // namespace
}  // namespace quorvane
