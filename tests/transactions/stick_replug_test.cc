// A stick organised, ejected and plugged in again is known by what it is, not by the numbers the
// system hands out at each plugging: the undo finishes when it is back on another number, and
// writes nothing on another disk put in its place, whatever number that one got.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "platform/move_seams.h"
#include "run_killed_at.h"
#include "support/stick_image.h"
#include "transactions/execute.h"
#include "transactions/settling.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

using testing::JournalFixture;
using testing::read_file;
using testing::StickImage;
using testing::StickKind;
using testing::tree;

// Every name the program gives what it has not finished with, anywhere under `root`.
std::vector<std::string> private_names(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& e : tree(root)) {
    if (e.find(".quorvane-") != std::string::npos) found.push_back(e);
  }
  return found;
}

constexpr char kStick[] = "U盘";
const std::string kBytes = "bytes from the stick";

dev_t device_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

class Replugged : public ::testing::TestWithParam<StickKind> {
 protected:
  Replugged() : mount_point(fx.at(kStick)), images((fx.dir.path() / "images").string()) {
    std::filesystem::create_directories(images);
  }

  // The stick's file organised off it onto the workspace's own disk, then the stick ejected.
  // Answers the stick's device number while it was in.
  dev_t organise_and_eject(StickImage& stick) {
    EXPECT_EQ(stick.plug_in(mount_point), "");
    const dev_t was = device_of(mount_point);
    fx.add_file(std::string(kStick) + "/a.pdf", kBytes, "a.pdf", "文档");
    stick_before = tree(mount_point);
    workspace_before = tree(fx.root);
    Result<TransactionResult> done = execute(fx.store_preview({{std::string(kStick) + "/a.pdf", "文档", "a.pdf"}}));
    EXPECT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(read_file(fx.at("文档/a.pdf")), kBytes);
    stick.eject();
    return was;
  }
  Result<TransactionResult> execute(const std::string& preview) { return fx.execute(preview); }
  Result<TransactionResult> undo() { return fx.undo(); }

  JournalFixture fx;
  std::string mount_point;
  std::string images;
  std::set<std::string> stick_before, workspace_before;
};

// Plugged in again after another disk took its number: the undo puts every byte back on it.
TEST_P(Replugged, TheUndoFinishesOnAnotherNumber) {
  StickImage stick(GetParam(), images);
  if (!stick.ready()) GTEST_SKIP() << stick.reason();
  const dev_t was = organise_and_eject(stick);
  // Other disks plugged in meanwhile, until the stick comes back on another number (tests running
  // beside this one take and free numbers too).
  std::vector<std::unique_ptr<StickImage>> fillers;
  for (int i = 0; i < 4 && (fillers.empty() || device_of(mount_point) == was); ++i) {
    stick.eject();
    fillers.push_back(std::make_unique<StickImage>(GetParam(), images));
    ASSERT_EQ(fillers.back()->plug_in(images + "/filler" + std::to_string(i)), "");
    ASSERT_EQ(stick.plug_in(mount_point), "");
  }
  ASSERT_NE(device_of(mount_point), was);

  Result<TransactionResult> undone = undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->message, "已撤销 1 个文件操作。");
  EXPECT_EQ(read_file(mount_point + "/a.pdf"), kBytes);
  EXPECT_EQ(tree(mount_point), stick_before);
  EXPECT_EQ(tree(fx.root), workspace_before);
}

// Another stick with the same files at the same folder, on the first one's number where the system
// hands it out again: the undo pauses, and nothing on it or in the workspace changes; the first
// one back, the undo finishes.
TEST_P(Replugged, AnotherDiskInItsPlaceGetsNothing) {
  StickImage stick(GetParam(), images), other(GetParam(), images);
  if (!stick.ready()) GTEST_SKIP() << stick.reason();
  if (GetParam() == StickKind::kFat32) {
    GTEST_SKIP() << "its driver names no device it serves, so one FAT32 disk at a folder cannot be told from another";
  }
  organise_and_eject(stick);
  ASSERT_EQ(other.plug_in(mount_point), "");
  const std::set<std::string> other_before = tree(mount_point), workspace_now = tree(fx.root);

  EXPECT_EQ(undo().message(), "撤销暂停：原位置现在是另一个磁盘：" + mount_point);
  EXPECT_EQ(tree(mount_point), other_before);
  EXPECT_EQ(tree(fx.root), workspace_now);
  EXPECT_EQ(read_file(fx.at("文档/a.pdf")), kBytes);

  other.eject();
  ASSERT_EQ(stick.plug_in(mount_point), "");
  Result<TransactionResult> undone = undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(read_file(mount_point + "/a.pdf"), kBytes);
  EXPECT_EQ(tree(mount_point), stick_before);
}

// The program killed in the middle of a move onto the stick, which is then ejected; an undo with it
// out pauses and keeps every record, and with it back (on a driver that numbers its files anew,
// under new numbers) leaves nothing of the program's on it and the document at its own name.
TEST_P(Replugged, AKillMidCopyLeavesNothingOnceTheStickIsBack) {
  for (const char* step : {"copy created", "copy written", "copy named", "source set aside", "source removed"}) {
    SCOPED_TRACE(step);
    JournalFixture fx;
    const std::string stick_path = fx.at(kStick), images_path = (fx.dir.path() / "images").string();
    std::filesystem::create_directories(images_path);
    StickImage stick(GetParam(), images_path);
    if (!stick.ready()) GTEST_SKIP() << stick.reason();
    ASSERT_EQ(stick.plug_in(stick_path), "");
    fx.add_file("a.pdf", kBytes, "a.pdf", kStick);
    const std::set<std::string> before = tree(fx.root);
    const std::string preview = fx.store_preview({{"a.pdf", kStick, "a.pdf"}});
    ASSERT_TRUE(testing::run_killed_at(fx.dbPath, step, 1, [&](Database& db, const TransactionHooks& hooks) {
      (void)execute_preview(db, fx.workspace_id, preview, hooks);
    }));
    // The records of what the move made on the stick, but a copy whose move had removed the source.
    const std::string on_the_stick = "SELECT count(*) FROM transaction_entries WHERE folder='" + stick_path +
                                     "' AND NOT (kind='copy' AND source_removed=1)";
    const std::string kept = fx.scalar(on_the_stick);
    stick.eject();
    const auto undo = [&] {
      auto guard = fx.lock();
      return undo_transaction(guard.db(), fx.workspace_id);
    };
    const std::string paused = undo().message();
    EXPECT_EQ(paused.rfind("撤销暂停：", 0), 0u) << paused;
    EXPECT_EQ(fx.scalar(on_the_stick), kept);
    ASSERT_EQ(stick.plug_in(stick_path), "");
    Result<TransactionResult> undone = undo();
    ASSERT_TRUE(undone.ok()) << undone.message();
    EXPECT_EQ(private_names(fx.root), std::vector<std::string>{});
    EXPECT_EQ(read_file(fx.at("a.pdf")), kBytes);
    EXPECT_EQ(tree(fx.root), before);
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM transaction_entries"), "0");
  }
}

// A file organised off the stick leaves nothing of the program's open there: its source waits for
// its settling as a file on the stick, and the stick unmounts at once, without being detached. The
// desktop's word that it is about to be unmounted settles the source there and then, so that
// nothing of ours is left on it; plugged in after an unmount that came first, it is settled then.
TEST_P(Replugged, NothingHoldsTheStickAndItsSourcesSettleBeforeItGoes) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "pulled");
    StickImage stick(GetParam(), images);
    if (!stick.ready()) GTEST_SKIP() << stick.reason();
    pretend_settling_time_over(false);
    ASSERT_EQ(stick.plug_in(mount_point), "");
    const std::string name = std::string(kStick) + "/" + (announced ? "a.pdf" : "b.pdf");
    fx.add_file(name, kBytes, "a.pdf", "文档");
    Result<TransactionResult> done = execute(fx.store_preview({{name, "文档", announced ? "a.pdf" : "b.pdf"}}));
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(private_names(mount_point).size(), 1u);
    if (announced) {
      auto guard = fx.lock();
      SettleScope scope;
      scope.under = mount_point;
      EXPECT_EQ(settle_sources_everywhere(guard.db(), scope).settled, 1u);
      EXPECT_TRUE(private_names(mount_point).empty());
    }
    EXPECT_EQ(::umount2(mount_point.c_str(), 0), 0) << "the stick is held";
    stick.eject();
    if (!announced) {
      ASSERT_EQ(stick.plug_in(mount_point), "");
      {
        auto guard = fx.lock();
        EXPECT_EQ(settle_sources_everywhere(guard.db(), {}).settled, 1u);
      }
      EXPECT_TRUE(private_names(mount_point).empty());
      stick.eject();
    }
    EXPECT_EQ(read_file(fx.at(std::string("文档/") + (announced ? "a.pdf" : "b.pdf"))), kBytes);
    pretend_settling_time_over(true);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Replugged, ::testing::ValuesIn(testing::kStickKinds),
                         [](const ::testing::TestParamInfo<StickKind>& info) {
                           return std::string(testing::stick_kind_name(info.param));
                         });

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// A workspace on a disk served by a user-space driver: another program's atomic save takes the
// moved file's new name right after the rename. The document, which only the program still held,
// comes back at its own name, and the other program's file stays at the new one.
TEST(OnAUserSpaceDisk, AnotherProgramsSaveAtTheNewNameLeavesTheDocumentAtAVisibleName) {
  JournalFixture fx;
  const std::string images = (fx.dir.path() / "images").string();
  std::filesystem::create_directories(images);
  for (StickKind kind : {StickKind::kExfat, StickKind::kNtfs}) {
    SCOPED_TRACE(testing::stick_kind_name(kind));
    StickImage disk(kind, images);
    if (!disk.ready()) GTEST_SKIP() << disk.reason();
    ASSERT_EQ(disk.plug_in(fx.root), "");
    fx.add_file("a.pdf", "the document", "b.pdf");
    testing::AfterRename save([&](int, const std::string& name) {
      if (name != "b.pdf") return;
      fx.dir.write("ws/.saving", "their save");
      std::filesystem::rename(fx.at(".saving"), fx.at("b.pdf"));
    });
    const std::string preview = fx.store_preview({{"a.pdf", "", "b.pdf"}});
    Result<TransactionResult> done = [&] {
      auto guard = fx.lock();
      return execute_preview(guard.db(), fx.workspace_id, preview);
    }();
    EXPECT_EQ(done.message(), "整理失败，已恢复先前更改。原因：文件移动失败：文件在移动时被替换");
    EXPECT_EQ(read_file(fx.at("a.pdf")), "the document");
    EXPECT_EQ(read_file(fx.at("b.pdf")), "their save");
    std::filesystem::remove(fx.at("b.pdf"));
    std::filesystem::remove(fx.at("a.pdf"));
    disk.eject();
    fx.exec("DELETE FROM files");
  }
}

}  // namespace
}  // namespace quorvane
