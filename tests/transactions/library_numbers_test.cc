// Transactions on a user-space disk whose FUSE library numbers its files (the driver has no
// numbers of its own): a link's new name gets a number of its own there, so a file is not known by
// its number after a link. Moves off, onto and within it are done and undone, and a run that fails
// takes back every copy it made; beside it the same disk with the driver's own numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "database/store.h"
#include "journal_fixture.h"
#include "run_killed_at.h"
#include "support/passthrough_disk.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::JournalFixture;
using testing::Numbers;
using testing::PassthroughDisk;
using testing::PassthroughTerms;
using testing::Plan;
using testing::read_file;
using testing::tree;

constexpr char kDisk[] = "盘";

struct NumbersCase {
  const char* name;
  PassthroughTerms terms;
};

void PrintTo(const NumbersCase& c, std::ostream* os) { *os << c.name; }

const NumbersCase kCases[] = {
    {"library_numbers", {Numbers::kLibrarys, false}},
    {"library_numbers_with_renameat2", {Numbers::kLibrarys, true}},
    {"driver_numbers", {Numbers::kDriversOwn, false}},
};

// A workspace on the test's own disk with the user-space disk at kDisk, kept in the folder "kept"
// beside the workspace.
struct NumberedWorld {
  explicit NumberedWorld(const PassthroughTerms& terms)
      : kept((fx.dir.path() / "kept").string()), disk(kept, fx.at(kDisk), terms) {}

  // Off the disk, onto it and within it.
  void add_files() {
    const std::string d = kDisk;
    fx.add_file(d + "/a.pdf", std::string(300 * 1024, 'a'), "a.pdf", "文档");
    fx.add_file("b.pdf", "bytes bound for the disk", "b.pdf", d + "/新");
    fx.add_file(d + "/c.pdf", "bytes that stay on the disk", "丙.pdf", d + "/出");
    plans = {{d + "/a.pdf", "文档", "a.pdf"}, {"b.pdf", d + "/新", "b.pdf"}, {d + "/c.pdf", d + "/出", "丙.pdf"}};
  }

  JournalFixture fx;
  std::string kept;
  PassthroughDisk disk;  // unmounted before fx removes its folder
  std::vector<Plan> plans;
};

class NumberedDisk : public ::testing::TestWithParam<NumbersCase> {};

// Every move is done, every byte where it was sent, and the undo puts every one back; neither
// leaves anything on the disk or beside it: no second copy, hidden or at a planned path.
TEST_P(NumberedDisk, MovesOffOntoAndWithinItAreDoneAndUndone) {
  NumberedWorld w(GetParam().terms);
  if (!w.disk.mounted()) GTEST_SKIP() << w.disk.reason();
  w.add_files();
  const std::set<std::string> before = tree(w.fx.root), kept_before = tree(w.kept);

  Result<TransactionResult> done = w.fx.execute(w.fx.store_preview(w.plans));
  ASSERT_TRUE(done.ok()) << done.message();
  EXPECT_EQ(done->message, "整理完成，已更改 3 个文件。");
  EXPECT_EQ(read_file(w.fx.at("文档/a.pdf")), std::string(300 * 1024, 'a'));
  EXPECT_EQ(read_file(w.fx.at(std::string(kDisk) + "/新/b.pdf")), "bytes bound for the disk");
  EXPECT_EQ(read_file(w.fx.at(std::string(kDisk) + "/出/丙.pdf")), "bytes that stay on the disk");
  EXPECT_EQ(tree(w.kept), (std::set<std::string>{"新/", "新/b.pdf", "出/", "出/丙.pdf"}));

  Result<TransactionResult> undone = w.fx.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->message, "已撤销 3 个文件操作。");
  EXPECT_EQ(tree(w.fx.root), before);
  EXPECT_EQ(tree(w.kept), kept_before);
  EXPECT_EQ(read_file(w.fx.at(std::string(kDisk) + "/a.pdf")), std::string(300 * 1024, 'a'));
  EXPECT_EQ(w.fx.scalar("SELECT count(*) FROM transaction_entries"), "0");
}

// A run whose last move fails (a file where its folder is to be) takes back the three moves before
// it: every byte at its old path, and no copy of any, hidden or visible, anywhere.
TEST_P(NumberedDisk, ARunThatFailsTakesBackEveryCopyItMade) {
  NumberedWorld w(GetParam().terms);
  if (!w.disk.mounted()) GTEST_SKIP() << w.disk.reason();
  w.add_files();
  w.fx.add_file("d.pdf", "d", "d.pdf", "障碍");
  w.fx.dir.write("ws/障碍", "a regular file where a folder is expected");
  w.plans.push_back({"d.pdf", "障碍", "d.pdf"});
  const std::set<std::string> before = tree(w.fx.root), kept_before = tree(w.kept);

  const std::string failed = w.fx.execute(w.fx.store_preview(w.plans)).message();
  EXPECT_EQ(failed.rfind("整理失败，已恢复先前更改。", 0), 0u) << failed;
  EXPECT_EQ(tree(w.fx.root), before);
  EXPECT_EQ(tree(w.kept), kept_before);
  EXPECT_EQ(read_file(w.fx.at("b.pdf")), "bytes bound for the disk");
  EXPECT_EQ(read_file(w.fx.at(std::string(kDisk) + "/c.pdf")), "bytes that stay on the disk");
}

// A run killed at each reservation in turn, executing or undoing (where nothing holds a file any
// longer, the library may number it anew): the next start and one undo leave every byte at its
// old path, nothing of the program's on the disk or beside it, and no record.
TEST_P(NumberedDisk, AKilledRunLeavesNothingOnceUndone) {
  if (GetParam().terms.noreplace) GTEST_SKIP() << "a rename there reserves nothing";
  for (const bool undoing : {false, true}) {
    int kills = 0;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(undoing ? "undoing" : "executing") + ", killed at reservation " + std::to_string(nth));
      NumberedWorld w(GetParam().terms);
      if (!w.disk.mounted()) {
        GTEST_SKIP() << w.disk.reason();
      }
      w.add_files();
      const std::set<std::string> before = tree(w.fx.root), kept_before = tree(w.kept);
      const std::string preview = w.fx.store_preview(w.plans);
      if (undoing) {
        ASSERT_TRUE(w.fx.execute(preview).ok());
      }
      const auto run = [&](Database& db, const TransactionHooks& hooks) {
        if (undoing) {
          (void)undo_transaction(db, w.fx.workspace_id, hooks);
        } else {
          (void)execute_preview(db, w.fx.workspace_id, preview, hooks);
        }
      };
      if (!testing::run_killed_at(w.fx.dbPath, "target reserved", nth, run)) break;
      ++kills;
      {
        Result<Database> reopened = open_database(w.fx.dbPath);  // the next start
        ASSERT_TRUE(reopened.ok()) << reopened.message();
      }
      Result<TransactionResult> undone = w.fx.undo();
      ASSERT_TRUE(undone.ok()) << undone.message();
      EXPECT_EQ(w.fx.undo().message(), "没有可撤销的整理记录。");
      EXPECT_EQ(tree(w.fx.root), before);
      EXPECT_EQ(tree(w.kept), kept_before);
      EXPECT_EQ(w.fx.scalar("SELECT count(*) FROM transaction_entries"), "0");
    }
    // The naming of the copy onto the disk, the setting aside of the source off it, the rename
    // within it, and each of them again on the way back.
    EXPECT_GE(kills, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, NumberedDisk, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NumbersCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
