// A stick organised, ejected and plugged in again is known by what it is, not by the numbers the
// system hands out at each plugging: the undo finishes when it is back on another number, and
// writes nothing on another disk put in its place, whatever number that one got.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "support/stick_image.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

using testing::JournalFixture;
using testing::read_file;
using testing::StickImage;
using testing::StickKind;
using testing::tree;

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
  Result<TransactionResult> execute(const std::string& preview_id) {
    auto guard = fx.lock();
    return execute_preview(guard.db(), fx.workspace_id, preview_id);
  }
  Result<TransactionResult> undo() {
    auto guard = fx.lock();
    return undo_transaction(guard.db(), fx.workspace_id);
  }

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

INSTANTIATE_TEST_SUITE_P(Kinds, Replugged, ::testing::ValuesIn(testing::kStickKinds),
                         [](const ::testing::TestParamInfo<StickKind>& info) {
                           return std::string(testing::stick_kind_name(info.param));
                         });

}  // namespace
}  // namespace quorvane
