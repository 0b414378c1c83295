// When and how a source set aside by a move across disks settles: at its time in a running
// program, never under a writer, wherever the user moved its folder, and not at the program's end;
// and an undo within its time gives it its name back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cross_world.h"
#include "database/store.h"
#include "platform/env_guard.h"
#include "platform/folder_handles.h"
#include "platform/move_entries.h"
#include "platform/settle_step.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"
#include "transactions/settling.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::exists_no_follow;
using testing::kEditBytes;
using testing::read_file;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Polls `done` for up to `limit`.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A handle, found by its private name right after the move set it aside, on the source of the file
// whose old path is `old_path`: as an editor that found the file before the move holds it.
struct FoundSource {
  std::shared_ptr<UniqueFd> handle = std::make_shared<UniqueFd>();

  TransactionHooks hooks(const std::string& old_path, const std::string& content) const {
    auto moving = std::make_shared<std::string>();
    TransactionHooks h;
    h.before_move = [moving](const std::string& from, const std::string&) { *moving = from; };
    h.after_step = [moving, old_path, content, handle = handle](std::string_view step) {
      if (*moving != old_path || step != "source set aside") return;
      const std::string folder = std::filesystem::path(old_path).parent_path().string();
      UniqueFd dir;
      if (open_folder(folder, dir) != 0) return;
      for (const std::string& aside : set_aside_names(dir.get())) {
        if (read_file(folder + "/" + aside) == content) {
          *handle = UniqueFd(::openat(dir.get(), aside.c_str(), O_PATH | O_CLOEXEC));
        }
      }
    };
    return h;
  }
  // The editor's save, through the handle it found: opened for writing only now.
  void save(std::string_view bytes = kEditBytes) const {
    const std::string reopen = "/proc/self/fd/" + std::to_string(handle->get());
    const UniqueFd late(::open(reopen.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(late.get(), 0);
    ASSERT_EQ(::write(late.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

std::string late_save_activity(JournalFixture& fx) {
  return fx.scalar("SELECT message FROM activity WHERE message LIKE '移动文件时%'");
}

void settle_all(JournalFixture& fx) {
  auto guard = fx.lock();
  (void)settle_sources_everywhere(guard.db(), {});
}

// The settling thread of a running program, with nothing else happening: a source whose time is
// still to come when the thread starts settles once that time is over, within its retry interval.
TEST(SettlingThread, SettlesASourceOnceItsTimeIsOverWithNothingElseHappening) {
  CrossWorld w(Across::kSeam);
  pretend_settling_time_over(false);
  ASSERT_TRUE(w.execute(w.preview()).ok());
  ASSERT_EQ(w.temp_files(), 3);
  const std::int64_t due = now_ms() + 3000;
  w.fx.scalar("UPDATE transaction_entries SET settle_after=" + std::to_string(due) + " WHERE kind='settling'");
  start_settling(w.fx.state);
  std::this_thread::sleep_for(500ms);
  if (now_ms() < due) {
    EXPECT_EQ(w.temp_files(), 3) << "settled before its time";
  }
  // Its record goes right after, on the thread's own connection.
  EXPECT_TRUE(within(20s, [&] {
    return w.temp_files() == 0 && w.fx.scalar("SELECT count(*) FROM transaction_entries") == "0";
  }));
  pretend_settling_time_over(true);
}

// The program ends within a source's time: the source stays on its disk, so that an editor that
// found it before and opens it for writing only after the end keeps its save; the next start
// gives that save its old path back and says so.
TEST(Quit, LeavesUnchangedSourcesForTheNextStartAndALateSaveIsKept) {
  CrossWorld w(Across::kSeam);
  if (const std::string why = w.writers_unseen_reason(); !why.empty()) GTEST_SKIP() << why;
  pretend_settling_time_over(false);
  const FoundSource found;
  ASSERT_TRUE(w.execute(w.preview(), found.hooks(w.old_path(1), CrossWorld::content_of(1))).ok());
  ASSERT_GE(found.handle->get(), 0);
  EXPECT_EQ(w.temp_files(), 3);
  // Another editor saved into the first file's source before the end: that save is named at once.
  {
    UniqueFd root;
    ASSERT_EQ(open_folder(w.fx.root, root), 0);
    for (const std::string& aside : set_aside_names(root.get())) {
      if (read_file(w.fx.at(aside)) != CrossWorld::content_of(0)) continue;
      const UniqueFd early(::openat(root.get(), aside.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_EQ(::write(early.get(), kEditBytes.data(), kEditBytes.size()), static_cast<ssize_t>(kEditBytes.size()));
    }
  }
  settle_at_quit(w.fx.state, 600ms);
  // Within the quit's time on a quiet machine; its thread goes on past it on a loaded one.
  EXPECT_TRUE(within(20s, [&] { return exists_no_follow(w.old_path(0)); }));
  EXPECT_EQ(read_file(w.old_path(0)), CrossWorld::content_of(0) + std::string(kEditBytes));
  EXPECT_EQ(w.temp_files(), 2) << "a source was removed before its time";
  found.save();
  {
    // The next start.
    Result<Database> db = open_database(w.fx.dbPath);
    ASSERT_TRUE(db.ok()) << db.message();
    (void)settle_sources_everywhere(*db, {});
  }
  EXPECT_EQ(read_file(w.old_path(1)), CrossWorld::content_of(1) + std::string(kEditBytes));
  EXPECT_EQ(w.fx.rows("SELECT message FROM activity WHERE message LIKE '移动文件时%' ORDER BY message"),
            (std::vector<std::string>{"移动文件时其他程序保存的内容已写回：" + w.old_path(0),
                                      "移动文件时其他程序保存的内容已写回：" + w.old_path(1)}));
  EXPECT_EQ(w.temp_files(), 0);
  pretend_settling_time_over(true);
}

// An editor whose open for writing reaches the source while the settling looks at it: while the
// bytes are read (its save then made at once), or right at the unlink (it then writes on for
// seconds): its whole save ends at the file's old path, never cut short.
struct WriterCase {
  const char* name;
  const char* step;  // where the editor's open arrives
  int writes;        // how many pieces it writes, 300 ms apart
};

class WriterAtTheSettling : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterAtTheSettling, ItsWholeSaveGetsTheOldPath) {
  const WriterCase c = GetParam();
  CrossWorld w(Across::kSeam);
  if (const std::string why = w.writers_unseen_reason(); !why.empty()) GTEST_SKIP() << why;
  pretend_settling_time_over(false);
  const FoundSource found;
  ASSERT_TRUE(w.execute(w.preview(), found.hooks(w.old_path(1), CrossWorld::content_of(1))).ok());
  ASSERT_GE(found.handle->get(), 0);
  struct stat source {};
  ASSERT_EQ(::fstat(found.handle->get(), &source), 0);
  std::string saved;
  for (int i = 0; i < c.writes; ++i) saved += "piece " + std::to_string(i) + ";";
  std::thread editor;
  std::atomic<bool> opened{false};
  bool at_the_source = false;  // the removal under way is that of the found source
  hook_removal_steps([&](std::string_view step, int dir, const std::string& aside) {
    if (step == "checked") {
      struct stat st {};
      at_the_source = ::fstatat(dir, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == source.st_ino;
    }
    if (step != c.step || !at_the_source || opened) return;
    opened = true;
    const std::string reopen = "/proc/self/fd/" + std::to_string(found.handle->get());
    const int fd = ::open(reopen.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    editor = std::thread([fd, writes = c.writes] {
      for (int i = 0; i < writes; ++i) {
        const std::string piece = "piece " + std::to_string(i) + ";";
        EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        if (i + 1 < writes) std::this_thread::sleep_for(300ms);
      }
      ::close(fd);
    });
  });
  settle_all(w.fx);
  EXPECT_TRUE(opened.load());
  if (editor.joinable()) editor.join();
  hook_removal_steps({});
  // A source a writer reached is settled once that writer has let go.
  EXPECT_TRUE(within(20s, [&] {
    settle_all(w.fx);
    return !late_save_activity(w.fx).empty();
  }));
  EXPECT_EQ(read_file(w.old_path(1)), CrossWorld::content_of(1) + saved);
  EXPECT_EQ(late_save_activity(w.fx), "移动文件时其他程序保存的内容已写回：" + w.old_path(1));
  EXPECT_TRUE(within(5s, [&] { return w.temp_files() == 0; }));
  pretend_settling_time_over(true);
}

INSTANTIATE_TEST_SUITE_P(Opens, WriterAtTheSettling,
                         ::testing::Values(WriterCase{"while_the_bytes_are_read", "checked", 1},
                                           WriterCase{"at_the_unlink_writing_on", "unlinked", 10}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

// The user moves the folder a file was moved out of, within the source's time, and an editor then
// saves into the source it had found: the settling finds the source where the folder went (renamed
// in the workspace, or in the trash) and gives the save its name there.
class FolderMovedAway : public ::testing::TestWithParam<bool> {};

TEST_P(FolderMovedAway, TheSaveGetsItsNameWhereTheFolderWent) {
  const bool to_trash = GetParam();
  CrossWorld w(Across::kSeam);
  if (const std::string why = w.writers_unseen_reason(); !why.empty()) GTEST_SKIP() << why;
  pretend_settling_time_over(false);
  testing::EnvGuard env;
  const std::string data_home = w.fx.dir.path().string() + "/data";
  env.set("XDG_DATA_HOME", data_home);
  const std::string content = "bytes of the report in its folder";
  w.fx.add_file("旧/r.pdf", content, "r.pdf");
  const std::string old_path = w.fx.at("旧/r.pdf");
  const FoundSource found;
  ASSERT_TRUE(w.execute(w.fx.store_preview({{"旧/r.pdf", kMount, "r.pdf"}}), found.hooks(old_path, content)).ok());
  ASSERT_GE(found.handle->get(), 0);
  const std::string moved_to = to_trash ? data_home + "/Trash/files/旧" : w.fx.at("改名");
  std::filesystem::create_directories(std::filesystem::path(moved_to).parent_path());
  ASSERT_EQ(::rename(w.fx.at("旧").c_str(), moved_to.c_str()), 0);
  found.save();
  settle_all(w.fx);
  EXPECT_EQ(read_file(moved_to + "/r.pdf"), content + std::string(kEditBytes));
  EXPECT_EQ(late_save_activity(w.fx), "移动文件时其他程序保存的内容已写回：" + moved_to + "/r.pdf");
  EXPECT_EQ(w.fx.scalar("SELECT count(*) FROM transaction_entries"), "0");
  pretend_settling_time_over(true);
}

INSTANTIATE_TEST_SUITE_P(Where, FolderMovedAway, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "into_the_trash" : "renamed";
                         });

// An undo within the sources' time, on a disk with no room for a second copy of the file: the
// source set aside gets its name back and the copy goes, so nothing is copied and every byte is back.
TEST(UndoWithinTheTime, GivesTheSourceBackOnADiskTooFullForASecondCopy) {
  JournalFixture fx;
  std::filesystem::create_directories(fx.at("小"));
  TmpfsMount small(fx.at("小"), "1m");
  if (!small.mounted()) GTEST_SKIP() << small.reason();
  pretend_settling_time_over(false);
  const std::string content(640 * 1024, 'b');
  fx.add_file("小/big.pdf", content, "big.pdf");
  ASSERT_TRUE(fx.execute(fx.store_preview({{"小/big.pdf", "出", "big.pdf"}})).ok());
  ASSERT_EQ(read_file(fx.at("出/big.pdf")), content);
  Result<TransactionResult> undone = fx.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->message, "已撤销 1 个文件操作。");
  EXPECT_EQ(read_file(fx.at("小/big.pdf")), content);
  EXPECT_FALSE(exists_no_follow(fx.at("出/big.pdf")));
  settle_all(fx);
  EXPECT_EQ(tree(fx.at("小")), (std::set<std::string>{"big.pdf"}));
  pretend_settling_time_over(true);
}

}  // namespace
}  // namespace quorvane
