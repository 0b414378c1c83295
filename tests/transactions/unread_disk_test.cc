// A stick whose identity was recorded and cannot be read now (its device fails, or gives no answer
// in time) is never taken for another stick of its kind at its folder: the undo pauses, and nothing
// on that stick or in the workspace changes; the recorded stick back and readable, it finishes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "journal_fixture.h"
#include "platform/disk_seams.h"
#include "support/stick_image.h"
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

enum class Unread { kFails, kNoAnswer };

class UnreadDisk : public ::testing::TestWithParam<StickKind> {};

TEST_P(UnreadDisk, AnotherStickOfTheKindAtItsFolderPausesTheUndo) {
  for (const Unread unread : {Unread::kFails, Unread::kNoAnswer}) {
    SCOPED_TRACE(unread == Unread::kFails ? "the read fails" : "no answer in time");
    JournalFixture fx;
    const std::string mount_point = fx.at(kStick), images = (fx.dir.path() / "images").string();
    std::filesystem::create_directories(images);
    StickImage stick(GetParam(), images), other(GetParam(), images);
    if (!stick.ready()) GTEST_SKIP() << stick.reason();
    ASSERT_EQ(stick.plug_in(mount_point), "");
    fx.add_file(std::string(kStick) + "/a.pdf", kBytes, "a.pdf", "文档");
    const std::set<std::string> stick_before = tree(mount_point), workspace_before = tree(fx.root);
    Result<TransactionResult> done = fx.execute(fx.store_preview({{std::string(kStick) + "/a.pdf", "文档", "a.pdf"}}));
    ASSERT_TRUE(done.ok()) << done.message();
    stick.eject();

    ASSERT_EQ(other.plug_in(mount_point), "");
    const std::set<std::string> other_before = tree(mount_point), workspace_now = tree(fx.root);
    {
      const auto reads = std::make_shared<std::atomic<int>>(0);
      testing::HangingRead hanging;
      const std::function<std::optional<std::string>(const std::string&)> fails =
          [reads](const std::string&) -> std::optional<std::string> {
        ++*reads;
        return std::nullopt;
      };
      const testing::SuperblockReadAs device(unread == Unread::kFails ? fails : hanging.read(),
                                             std::chrono::milliseconds(unread == Unread::kFails ? 0 : 100));
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(fx.undo().message(), "撤销暂停：原位置所在的磁盘未连接：" + mount_point);
        EXPECT_EQ(tree(mount_point), other_before);
        EXPECT_EQ(tree(fx.root), workspace_now);
      }
      EXPECT_GT(*reads + hanging.begun(), 0) << "its identity was not read from its device";
    }
    EXPECT_EQ(read_file(fx.at("文档/a.pdf")), kBytes);

    other.eject();
    ASSERT_EQ(stick.plug_in(mount_point), "");
    Result<TransactionResult> undone = fx.undo();
    ASSERT_TRUE(undone.ok()) << undone.message();
    EXPECT_EQ(undone->message, "已撤销 1 个文件操作。");
    EXPECT_EQ(read_file(mount_point + "/a.pdf"), kBytes);
    EXPECT_EQ(tree(mount_point), stick_before);
    EXPECT_EQ(tree(fx.root), workspace_before);
  }
}

// The kinds whose identity is read from the device they are served from.
INSTANTIATE_TEST_SUITE_P(Kinds, UnreadDisk, ::testing::Values(StickKind::kXfs, StickKind::kExfat, StickKind::kNtfs),
                         [](const ::testing::TestParamInfo<StickKind>& info) {
                           return std::string(testing::stick_kind_name(info.param));
                         });

}  // namespace
}  // namespace quorvane
