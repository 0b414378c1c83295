// A process killed at a chosen point of an execution, a rollback or an undo leaves a journal
// from which the next start and one undo put every file back.
#include <gtest/gtest.h>

#include <ostream>

#include "database/store.h"
#include "journal_fixture.h"
#include "run_killed_at.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

using testing::JournalFixture;
using testing::Plan;
using testing::read_file;
using testing::run_killed_at;
using testing::tree;

// Two hundred files, so the kill points below can land deep in a run: the obstacle sits at item
// 150, and the last "index" and "index back" steps are step kFiles.
constexpr int kFiles = 200;

// Each file's content is unique and of its own length, e.g. 3 gives "document 3xxx", so a file put
// back at another file's path fails the read_file check.
std::string content_of(int i) { return "document " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'); }

// A kill point is a run ("execute", "rollback" or "undo"), a step label handed to run_killed_at,
// and which occurrence of that label to stop at.
struct KillPoint {
  const char* phase;  // "execute", "rollback" (execution with an obstacle at item 150) or "undo"
  const char* label;
  int nth;
};

// Lets gtest print a KillPoint readably when a case fails.
void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.phase << ", step " << p.nth << " of " << p.label; }

class KillTest : public ::testing::TestWithParam<KillPoint> {};

// Builds the files, stores a preview, runs it killed at the chosen step, reopens the database as
// the next start would, undoes once, and then requires the tree, every file's bytes, its indexed
// path, its status and its analysis to be as before.
TEST_P(KillTest, EveryFileBackAfterReopenAndUndo) {
  const KillPoint point = GetParam();
  JournalFixture fx;
  std::vector<Plan> plans;
  for (int i = 0; i < kFiles; ++i) {
    const std::string from = "f" + std::to_string(i) + ".pdf";
    fx.add_file(from, content_of(i), "n.pdf");
    // Only in the rollback phase does item 150 go to "障碍", which is a regular file, so the run
    // fails there and must take back items 0 to 149; every other item goes to nested folders, e.g.
    // i = 7 goes to 组2/子1.
    const std::string folder = (point.phase == std::string("rollback") && i == 150)
                                   ? "障碍"
                                   : "组" + std::to_string(i % 5) + "/子" + std::to_string(i % 3);
    plans.push_back({from, folder, "n" + std::to_string(i) + ".pdf"});
  }
  // The obstacle is written in every phase and after the files are indexed, so it is never in the
  // index but is part of `before`.
  fx.dir.write("ws/障碍", "a regular file where a folder is expected");
  const std::string preview = fx.store_preview(plans);
  const std::set<std::string> before = tree(fx.root);

  auto execute = [&](Database& db, const TransactionHooks& hooks) {
    (void)execute_preview(db, fx.workspace_id, preview, hooks);
  };
  bool killed = false;
  // For an undo kill, the preview is first executed with an empty label and 0, so the undo has a
  // transaction to work on.
  if (point.phase == std::string("undo")) {
    run_killed_at(fx.dbPath, "", 0, execute);
    killed = run_killed_at(fx.dbPath, point.label, point.nth,
                           [&](Database& db, const TransactionHooks& hooks) { (void)undo_transaction(db, fx.workspace_id, hooks); });
  } else {
    killed = run_killed_at(fx.dbPath, point.label, point.nth, execute);
  }
  EXPECT_TRUE(killed) << "the run ended before step " << point.nth << " of " << point.label;

  // Opening the database is the next start: after it, no transaction may still be in 'executing'
  // or 'undoing'.
  Result<Database> reopened = open_database(fx.dbPath);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM transactions WHERE status IN ('executing','undoing')"), "0");
  Result<TransactionResult> undone = undo_transaction(*reopened, fx.workspace_id);
  // The only failure accepted is "nothing to undo", which happens when the kill came after a
  // rollback had already finished.
  if (!undone.ok()) {
    EXPECT_EQ(undone.message(), "没有可撤销的整理记录。");  // a rollback that finished
  }

  EXPECT_EQ(tree(fx.root), before);
  for (int i = 0; i < kFiles; ++i) {
    const std::string from = "f" + std::to_string(i) + ".pdf";
    ASSERT_EQ(read_file(fx.at(from)), content_of(i)) << from;
    FileRecord f = fx.file(fx.ids[from]);
    EXPECT_EQ(f.path, fx.at(from));
    EXPECT_NE(f.status, "missing");
    EXPECT_EQ(f.analysis->suggestedName, "n.pdf");
  }
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM files WHERE status='missing'"), "0");
  // The same undo run a second time must find nothing, so recovery and the undo left no
  // transaction to undo again.
  EXPECT_EQ(undo_transaction(*reopened, fx.workspace_id).message(), "没有可撤销的整理记录。");
}

// "rolled back" 149 is the last of the 150 items taken back before the obstacle; "index" and
// "index back" at kFiles are the last index step.
INSTANTIATE_TEST_SUITE_P(
    Points, KillTest,
    ::testing::Values(KillPoint{"execute", "transaction", 1}, KillPoint{"execute", "item", 120},
                      KillPoint{"execute", "folder row", 1}, KillPoint{"execute", "folder", 7},
                      KillPoint{"execute", "move", 1}, KillPoint{"execute", "applied", 60},
                      KillPoint{"execute", "index", 140}, KillPoint{"execute", "index", kFiles},
                      KillPoint{"rollback", "move back", 1}, KillPoint{"rollback", "index back", 70},
                      KillPoint{"rollback", "rolled back", 149}, KillPoint{"undo", "undoing", 1},
                      KillPoint{"undo", "move back", 90}, KillPoint{"undo", "index back", kFiles}),
    [](const ::testing::TestParamInfo<KillPoint>& info) {
      // The test name becomes phase_label_nth with spaces turned into underscores, since gtest
      // names cannot contain spaces.
      std::string name = std::string(info.param.phase) + "_" + info.param.label + "_" + std::to_string(info.param.nth);
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

}  // namespace
}  // namespace quorvane
