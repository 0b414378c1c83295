// A disk plugged into the workspace folder and pulled out again: nothing is put back, moved or
// made where its mount folder stands on the disk beneath, and the undo finishes once it is back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "database/store.h"
#include "journal_fixture.h"
#include "platform/test_mount.h"
#include "support/fuse_disk.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

using testing::JournalFixture;
using testing::read_file;
using testing::tree;

constexpr char kStick[] = "U盘";

// What the stick holds its files on.
enum class Medium { kTmpfs, kExfat };

// A stick: its medium mounted outside the workspace and plugged in at the workspace folder kStick
// by a bind mount; pulled out by a lazy unmount of that, plugged in again by a new one, with its
// files as they were.
struct StickWorld {
  explicit StickWorld(Medium medium) : medium_path((fx.dir.path() / "medium").string()), mount_point(fx.at(kStick)) {
    std::filesystem::create_directories(medium_path);
    if (medium == Medium::kTmpfs) {
      tmpfs.emplace(medium_path);
    } else {
      exfat.emplace(testing::DiskKind::kExfat, fx.dir.path().string(), medium_path);
    }
    if (medium_mounted()) plug_in();
  }
  bool medium_mounted() const { return tmpfs ? tmpfs->mounted() : exfat->mounted(); }
  bool ready() const { return medium_mounted() && plugged->mounted(); }
  std::string skip_reason() const {
    if (medium_mounted()) return plugged->reason();
    return tmpfs ? tmpfs->reason() : exfat->reason();
  }

  // As a desktop mounts a disk: its folder made when missing.
  void plug_in() {
    std::filesystem::create_directories(mount_point);
    plugged.emplace(medium_path, mount_point);
  }
  // As a desktop ejects it; with `remove_folder`, its mount folder removed too.
  void pull_out(bool remove_folder) {
    plugged.reset();
    if (remove_folder) {
      ASSERT_EQ(::rmdir(mount_point.c_str()), 0);
    }
  }

  Result<TransactionResult> execute(const std::string& preview, const TransactionHooks& hooks = {}) {
    return fx.execute(preview, hooks);
  }
  Result<TransactionResult> undo(const TransactionHooks& hooks = {}) { return fx.undo(hooks); }
  std::string statuses() {
    const std::vector<std::string> items = fx.rows("SELECT status FROM transaction_items ORDER BY item_no");
    std::string out = fx.scalar("SELECT status FROM transactions");
    for (const std::string& s : items) out += " " + s;
    return out;
  }

  JournalFixture fx;
  std::string medium_path;
  std::string mount_point;
  // All destroyed before fx removes the folders, the stick first.
  std::optional<testing::TmpfsMount> tmpfs;
  std::optional<testing::FuseDisk> exfat;
  std::optional<testing::BindMount> plugged;
};

class Stick : public ::testing::TestWithParam<Medium> {};

enum class PulledOut { kBeforeTheUndo, kAfterItsChecks, kBeforeTheMoveBack };

struct Gone {
  const char* name;
  PulledOut when;
  bool folder_removed;
  const char* statuses;  // the transaction's and its item's, once paused
};

// A file moved off the stick, the stick pulled out before the undo (its mount folder left empty or
// removed), after the undo's checks or right before its move back: the undo pauses with nothing
// written or made under the mount folder, the item unchanged, as often as it is asked; plugged in
// again, it puts the file back on the stick and removes what the run made.
TEST_P(Stick, TheUndoWaitsForIt) {
  const Gone cases[] = {
      {"before the undo", PulledOut::kBeforeTheUndo, false, "applied applied"},
      {"before the undo, its mount folder removed", PulledOut::kBeforeTheUndo, true, "applied applied"},
      {"after the undo's checks", PulledOut::kAfterItsChecks, false, "interrupted applied"},
      {"right before the move back", PulledOut::kBeforeTheMoveBack, false, "interrupted applied"},
  };
  for (const Gone& c : cases) {
    SCOPED_TRACE(c.name);
    StickWorld w(GetParam());
    if (!w.ready()) {
      GTEST_SKIP() << w.skip_reason();
    }
    const std::string bytes = "bytes from the stick";
    w.fx.add_file(std::string(kStick) + "/报告/a.pdf", bytes, "a.pdf", "文档");
    const std::set<std::string> workspace_before = tree(w.fx.root), stick_before = tree(w.medium_path);
    ASSERT_TRUE(w.execute(w.fx.store_preview({{std::string(kStick) + "/报告/a.pdf", "文档", "a.pdf"}})).ok());
    EXPECT_EQ(read_file(w.fx.at("文档/a.pdf")), bytes);
    // The workspace as it stands with the stick out.
    std::set<std::string> pulled_out;
    for (const std::string& e : tree(w.fx.root)) {
      if (e.rfind(std::string(kStick) + "/", 0) != 0) pulled_out.insert(e);
    }
    if (!c.folder_removed) pulled_out.insert(std::string(kStick) + "/");

    TransactionHooks hooks;
    if (c.when == PulledOut::kBeforeTheUndo) w.pull_out(c.folder_removed);
    hooks.after_step = [&](std::string_view step) {
      if (c.when == PulledOut::kAfterItsChecks && step == "undoing") w.pull_out(false);
    };
    hooks.before_move = [&](const std::string&, const std::string&) {
      if (c.when == PulledOut::kBeforeTheMoveBack) w.pull_out(false);
    };
    const std::string paused = "撤销暂停：原位置所在的磁盘未连接：" + w.fx.at(std::string(kStick) + "/报告");
    const auto expect_untouched = [&] {
      EXPECT_EQ(tree(w.fx.root), pulled_out);
      EXPECT_EQ(w.statuses(), c.statuses);
    };
    EXPECT_EQ(w.undo(hooks).message(), paused);
    expect_untouched();
    EXPECT_EQ(w.undo().message(), paused);
    expect_untouched();

    w.plug_in();
    Result<TransactionResult> undone = w.undo();
    ASSERT_TRUE(undone.ok()) << undone.message();
    EXPECT_EQ(undone->message, "已撤销 1 个文件操作。");
    EXPECT_EQ(read_file(w.medium_path + "/报告/a.pdf"), bytes);
    EXPECT_EQ(tree(w.medium_path), stick_before);
    EXPECT_EQ(tree(w.fx.root), workspace_before);
  }
}

// Pulled out right before the second move of a run, one onto the stick: that move fails before it
// writes under the mount folder, and the rollback leaves the first, off the stick, to the undo;
// plugged in again, the undo puts it back.
TEST_P(Stick, PulledOutDuringARunItIsLeftToTheUndo) {
  StickWorld w(GetParam());
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  const std::string from_stick = "bytes from the stick", onto_stick = "bytes bound for the stick";
  w.fx.add_file(std::string(kStick) + "/a.pdf", from_stick, "a.pdf", "文档");
  w.fx.add_file("b.pdf", onto_stick, "b.pdf", kStick);
  const std::set<std::string> workspace_before = tree(w.fx.root), stick_before = tree(w.medium_path);
  const std::string preview =
      w.fx.store_preview({{std::string(kStick) + "/a.pdf", "文档", "a.pdf"}, {"b.pdf", kStick, "b.pdf"}});
  TransactionHooks hooks;
  hooks.before_move = [&](const std::string& from, const std::string&) {
    if (from == w.fx.at("b.pdf") && w.plugged) w.pull_out(false);
  };

  EXPECT_EQ(w.execute(preview, hooks).message(),
            "整理未完成，部分文件无法自动回滚。请使用撤销处理。原因：文件移动失败：目标位置所在的磁盘未连接：" +
                w.mount_point);
  EXPECT_TRUE(tree(w.mount_point).empty());
  EXPECT_EQ(w.statuses(), "interrupted applied pending");
  EXPECT_EQ(read_file(w.fx.at("文档/a.pdf")), from_stick);
  EXPECT_EQ(read_file(w.fx.at("b.pdf")), onto_stick);

  w.plug_in();
  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->message, "已撤销 1 个文件操作。");
  EXPECT_EQ(read_file(w.medium_path + "/a.pdf"), from_stick);
  EXPECT_EQ(tree(w.medium_path), stick_before);
  EXPECT_EQ(tree(w.fx.root), workspace_before);
}

// An item recorded by an earlier version names its folder's disk by a device number alone, which
// may differ once the disk is plugged in again: the empty mount folder still pauses the undo, and
// the disk back (on whatever number) lets it finish.
TEST_P(Stick, AnOlderRecordOfADeviceNumberWaitsOnlyWhileTheDiskIsOut) {
  StickWorld w(GetParam());
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  const std::string bytes = "bytes from the stick";
  w.fx.add_file(std::string(kStick) + "/a.pdf", bytes, "a.pdf", "文档");
  const std::set<std::string> stick_before = tree(w.medium_path);
  ASSERT_TRUE(w.execute(w.fx.store_preview({{std::string(kStick) + "/a.pdf", "文档", "a.pdf"}})).ok());
  w.fx.exec("UPDATE transaction_items SET old_folder_disk='4095:1048575@7',new_folder_disk='4095:1048574'");

  w.pull_out(false);
  EXPECT_EQ(w.undo().message(), "撤销暂停：原位置所在的磁盘未连接：" + w.mount_point);
  EXPECT_EQ(w.statuses(), "applied applied");
  w.plug_in();
  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(read_file(w.medium_path + "/a.pdf"), bytes);
  EXPECT_EQ(tree(w.medium_path), stick_before);
}

INSTANTIATE_TEST_SUITE_P(Media, Stick, ::testing::Values(Medium::kTmpfs, Medium::kExfat),
                         [](const ::testing::TestParamInfo<Medium>& info) {
                           return std::string(info.param == Medium::kTmpfs ? "tmpfs" : "exFAT");
                         });

// A store written before items kept the file systems of their folders opens with the two columns
// added, empty for the items it holds, and such an item is undone as before.
TEST(DiskPresence, AnOlderStoresItemsAreUndoneAsBefore) {
  JournalFixture fx;
  fx.add_file("a.pdf", "A", "a.pdf", "文档");
  const std::set<std::string> before = tree(fx.root);
  {
    const std::string preview = fx.store_preview({{"a.pdf", "文档", "a.pdf"}});
    auto guard = fx.lock();
    ASSERT_TRUE(execute_preview(guard.db(), fx.workspace_id, preview).ok());
  }
  // The table as the earlier version made and filled it.
  fx.exec(
      "CREATE TABLE old_items(transaction_id TEXT NOT NULL REFERENCES transactions(id),"
      "item_no INTEGER NOT NULL,file_id TEXT NOT NULL,old_path TEXT NOT NULL,new_path TEXT NOT NULL,"
      "sha256 TEXT NOT NULL,analysis_json TEXT,status TEXT NOT NULL,source_access TEXT,"
      "PRIMARY KEY(transaction_id,item_no))");
  fx.exec(
      "INSERT INTO old_items SELECT transaction_id,item_no,file_id,old_path,new_path,sha256,analysis_json,status,"
      "source_access FROM transaction_items");
  fx.exec("DROP TABLE transaction_items");
  fx.exec("ALTER TABLE old_items RENAME TO transaction_items");

  Result<Database> reopened = open_database(fx.dbPath);
  ASSERT_TRUE(reopened.ok()) << reopened.message();
  EXPECT_EQ(fx.rows("SELECT item_no,old_folder_disk,new_folder_disk FROM transaction_items", 3),
            std::vector<std::string>{"0|NULL|NULL"});
  Result<TransactionResult> undone = undo_transaction(*reopened, fx.workspace_id);
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->message, "已撤销 1 个文件操作。");
  EXPECT_EQ(tree(fx.root), before);
}

}  // namespace
}  // namespace quorvane
