// Moves into and out of another file system inside the workspace: a real tmpfs mount where the
// test may mount one, and in every run the seam that makes each rename answer EXDEV.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <thread>

#include "database/store.h"
#include "jobs/folder_walk.h"
#include "jobs/scan_job.h"
#include "cross_world.h"
#include "journal_fixture.h"
#include "platform/errno_text.h"
#include "platform/file_attributes.h"
#include "platform/folder_handles.h"
#include "platform/move_entries.h"
#include "platform/move_seams.h"
#include "platform/other_writer.h"
#include "platform/test_mount.h"
#include "platform/unique_fd.h"
#include "run_killed_at.h"
#include "step_as_user.h"
#include "support/as_user.h"
#include "support/file_mode.h"
#include "support/recording_sink.h"
#include "transactions/execute.h"
#include "transactions/settling.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

using testing::AcrossFileSystems;
using testing::attributes_of;
using testing::Edit;
using testing::edit_file;
using testing::give_tree;
using testing::JournalFixture;
using testing::leases_granted;
using testing::Plan;
using testing::read_file;
using testing::run_killed_at;
using testing::set_attribute;
using testing::StepAsUser;
using testing::TmpfsMount;
using testing::tree;
using testing::WriterAtSetAside;

void expect_times_kept(const std::string& path, int i) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000 + i) << path;
  EXPECT_EQ(st.st_mtim.tv_nsec, 250000000) << path;
}

class CrossFileSystems : public ::testing::TestWithParam<Across> {};

TEST_P(CrossFileSystems, ExecutesIntoItAndUndoesOutOfIt) {
  CrossWorld w(GetParam());
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  const std::set<std::string> before = tree(w.fx.root);
  Result<TransactionResult> executed = w.execute(w.preview());
  ASSERT_TRUE(executed.ok()) << executed.message();
  EXPECT_EQ(executed->message, "整理完成，已更改 3 个文件。");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_file(w.new_path(i)), CrossWorld::content_of(i));
    expect_times_kept(w.new_path(i), i);
    EXPECT_FALSE(testing::exists_no_follow(w.old_path(i)));
  }
  if (GetParam() == Across::kTmpfs) {
    struct stat inside {}, mounted {};
    ASSERT_EQ(::stat(w.fx.root.c_str(), &inside), 0);
    ASSERT_EQ(::stat(w.new_path(0).c_str(), &mounted), 0);
    EXPECT_NE(inside.st_dev, mounted.st_dev);  // the files really are on the other file system
  }
  EXPECT_EQ(w.temp_files(), 0);

  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->message, "已撤销 3 个文件操作。");
  EXPECT_EQ(tree(w.fx.root), before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_file(w.old_path(i)), CrossWorld::content_of(i));
    expect_times_kept(w.old_path(i), i);
  }
}

TEST_P(CrossFileSystems, RollsBackOutOfIt) {
  CrossWorld w(GetParam());
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  w.fx.dir.write("ws/障碍", "a regular file where a folder is expected");
  const std::set<std::string> before = tree(w.fx.root);
  EXPECT_EQ(w.execute(w.preview("障碍")).message(),
            "整理失败，已恢复先前更改。原因：文件移动失败：" + errno_text(ENOTDIR));
  EXPECT_EQ(tree(w.fx.root), before);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read_file(w.old_path(i)), CrossWorld::content_of(i));
    expect_times_kept(w.old_path(i), i);
  }
}

// The hooks that let `act` see each step of the copy of the file at `source`, and only of it.
TransactionHooks while_moving(const std::string& source, std::function<void(std::string_view step)> act) {
  auto moving = std::make_shared<std::string>();
  TransactionHooks hooks;
  hooks.before_move = [moving](const std::string& from, const std::string&) { *moving = from; };
  hooks.after_step = [moving, source, act](std::string_view step) {
    if (*moving == source && step.substr(0, 5) == "copy ") act(step);
  };
  return hooks;
}

// Another program writing to a file while it is copied fails the step, and the transaction rolls
// back: every file where it was with every byte written, no copy and no folder left.
TEST_P(CrossFileSystems, AWriterDuringTheCopyRollsTheTransactionBack) {
  CrossWorld w(GetParam());
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  const std::set<std::string> before = tree(w.fx.root);
  std::string edited;
  const TransactionHooks hooks = while_moving(w.old_path(1), [&](std::string_view step) {
    if (step == "copy named") edited = edit_file(w.old_path(1), Edit::kAppend);
  });
  EXPECT_EQ(w.execute(w.preview(), hooks).message(),
            "整理失败，已恢复先前更改。原因：文件移动失败：文件在移动时被其他程序修改");
  EXPECT_EQ(tree(w.fx.root), before);
  EXPECT_EQ(edited, CrossWorld::content_of(1) + std::string(testing::kEditBytes));
  EXPECT_EQ(read_file(w.old_path(1)), edited);
  for (int i : {0, 2}) EXPECT_EQ(read_file(w.old_path(i)), CrossWorld::content_of(i)) << i;
}

// A file another program holds open for writing is not copied (the step fails before a copy
// exists); once that program closes it, the same preview executes and undoes.
TEST_P(CrossFileSystems, AFileOpenForWritingMovesOnceClosed) {
  CrossWorld w(GetParam());
  if (const std::string why = w.writers_unseen_reason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::set<std::string> before = tree(w.fx.root);
  const std::string preview = w.preview();
  std::vector<std::string> heard;
  {
    const UniqueFd writer(::open(w.old_path(1).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
    const TransactionHooks hooks =
        while_moving(w.old_path(1), [&](std::string_view step) { heard.emplace_back(step); });
    EXPECT_EQ(w.execute(preview, hooks).message(),
              "整理失败，已恢复先前更改。原因：文件移动失败：文件正被其他程序写入");
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(tree(w.fx.root), before);
  }
  Result<TransactionResult> executed = w.execute(preview);
  ASSERT_TRUE(executed.ok()) << executed.message();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(w.new_path(i)), CrossWorld::content_of(i)) << i;
  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(tree(w.fx.root), before);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(w.old_path(i)), CrossWorld::content_of(i)) << i;
}

// The hooks that, once the file moved from `source` is set aside, start `writer` (whose open had
// found the file and now waits on the lease) and put another program's file `theirs` at its name.
TransactionHooks name_taken_while_set_aside(const std::string& source, const std::string& theirs,
                                            const std::string& written, std::optional<WriterAtSetAside>& writer) {
  auto moving = std::make_shared<std::string>();
  TransactionHooks hooks;
  hooks.before_move = [moving](const std::string& from, const std::string&) { *moving = from; };
  hooks.after_step = [moving, source, theirs, written, &writer](std::string_view step) {
    if (*moving != source || step != "source set aside") return;
    UniqueFd folder;
    ASSERT_EQ(open_folder(std::filesystem::path(source).parent_path().string(), folder), 0);
    writer.emplace(folder.get(), written);
    std::ofstream(source) << theirs;
  };
  return hooks;
}

// Settles every source the runs left, as the settling thread does once their time is over.
SettleCount settle_all(CrossWorld& w) {
  auto guard = w.fx.lock();
  return settle_sources_everywhere(guard.db(), {});
}

// A writer's open under way when the source was set aside, and another program's new file at its
// name: the move goes on, the copy being the file, and the writer's save is the settling's, which
// gives it a free name beside the other program's file and says where, as "organize" executing and
// "undo" undoing. The other program's file and the other items stay as moved.
TEST_P(CrossFileSystems, ASaveIntoASetAsideSourceWhoseNameWasTakenGoesBesideIt) {
  const std::string theirs = "another program's file";
  const std::string written(testing::kEditBytes);
  for (const bool undoing : {false, true}) {
    SCOPED_TRACE(undoing ? "undoing" : "executing");
    CrossWorld w(GetParam());
    if (const std::string why = w.writers_unseen_reason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    if (undoing) {
      ASSERT_TRUE(w.execute(w.preview()).ok());
    }
    std::optional<WriterAtSetAside> writer;
    const std::string source = undoing ? w.new_path(1) : w.old_path(1);
    const std::string kept = undoing ? w.fx.at(std::string(kMount) + "/新/n1_2.pdf") : w.fx.at("f1_2.pdf");
    const TransactionHooks hooks = name_taken_while_set_aside(source, theirs, written, writer);
    const Result<TransactionResult> r = undoing ? w.undo(hooks) : w.execute(w.preview(), hooks);
    ASSERT_TRUE(r.ok()) << r.message();
    ASSERT_TRUE(writer.has_value() && writer->started());
    EXPECT_TRUE(writer->finish());
    EXPECT_EQ(settle_all(w).settled, 1u);
    EXPECT_EQ(read_file(kept), CrossWorld::content_of(1) + written);
    EXPECT_EQ(read_file(source), theirs);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(read_file(undoing ? w.old_path(i) : w.new_path(i)), CrossWorld::content_of(i)) << i;
    }
    EXPECT_EQ(w.temp_files(), 0);
    EXPECT_EQ(w.fx.scalar("SELECT kind || ' ' || message FROM activity WHERE message LIKE '移动文件时%'"),
              std::string(undoing ? "undo" : "organize") + " 移动文件时其他程序保存的内容已写回：" + kept);
  }
}

// With every numbered name beside it taken, such a save still goes to a name the user sees.
TEST_P(CrossFileSystems, ASaveWithoutAFreeNumberedNameGetsAVisibleOne) {
  CrossWorld w(GetParam());
  if (const std::string why = w.writers_unseen_reason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  for (int i = 2; i <= 101; ++i) w.fx.dir.write("ws/f1_" + std::to_string(i) + ".pdf", "taken");
  std::optional<WriterAtSetAside> writer;
  const std::string written(testing::kEditBytes);
  const Result<TransactionResult> r =
      w.execute(w.preview(), name_taken_while_set_aside(w.old_path(1), "theirs", written, writer));
  ASSERT_TRUE(r.ok()) << r.message();
  ASSERT_TRUE(writer.has_value() && writer->started());
  EXPECT_TRUE(writer->finish());
  EXPECT_EQ(settle_all(w).settled, 1u);
  const std::string said = w.fx.scalar("SELECT message FROM activity WHERE message LIKE '移动文件时%'");
  const std::string where = "移动文件时其他程序保存的内容已写回：" + w.fx.at("");
  ASSERT_EQ(said.rfind(where, 0), 0u) << said;
  const std::string name = said.substr(where.size());
  EXPECT_EQ(name.rfind("quorvane-recovered-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".pdf") << name;
  EXPECT_EQ(read_file(w.fx.at(name)), CrossWorld::content_of(1) + written);
  EXPECT_EQ(w.temp_files(), 0);
}

// A file's extended attributes and its access ACL go with it onto the other file system and back.
TEST_P(CrossFileSystems, AttributesAndTheAccessAclGoThereAndBack) {
  CrossWorld w(GetParam());
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  ASSERT_EQ(set_attribute(w.old_path(1), "user.origin", "scanner"), 0);
  ASSERT_EQ(set_attribute(w.old_path(1), testing::kAccessAcl, testing::nobody_may_write_acl()), 0);
  const std::map<std::string, std::string> attributes = attributes_of(w.old_path(1));
  ASSERT_EQ(attributes.size(), 2u);
  const int mode = testing::file_mode(w.old_path(1));

  Result<TransactionResult> executed = w.execute(w.preview());
  ASSERT_TRUE(executed.ok()) << executed.message();
  EXPECT_EQ(attributes_of(w.new_path(1)), attributes);
  EXPECT_EQ(testing::file_mode(w.new_path(1)), mode);
  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(attributes_of(w.old_path(1)), attributes);
  EXPECT_EQ(testing::file_mode(w.old_path(1)), mode);
}

// Files with a set-aside source's private name that no move of the transaction recorded are the
// user's, whatever their bytes: one holding an item's recorded bytes and one holding others both
// stay through the undo.
TEST_P(CrossFileSystems, TheUndoKeepsPrivateNamesItDidNotRecord) {
  CrossWorld w(GetParam());
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  const std::set<std::string> before = tree(w.fx.root);
  ASSERT_TRUE(w.execute(w.preview()).ok());
  const std::string equal = w.fx.at(".quorvane-aside-00000000000000a1");
  const std::string other = w.fx.at(std::string(kMount) + "/.quorvane-aside-00000000000000b2");
  w.fx.dir.write("ws/.quorvane-aside-00000000000000a1", CrossWorld::content_of(2));
  w.fx.dir.write("ws/" + std::string(kMount) + "/.quorvane-aside-00000000000000b2", "bytes of the user's");
  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(read_file(equal), CrossWorld::content_of(2));
  EXPECT_EQ(read_file(other), "bytes of the user's");
  std::set<std::string> expected = before;
  expected.insert(".quorvane-aside-00000000000000a1");
  expected.insert(std::string(kMount) + "/.quorvane-aside-00000000000000b2");
  EXPECT_EQ(tree(w.fx.root), expected);
}

// With copies in the transaction, the sweep still keeps what none of them made: files with the
// private names in a folder that is no item's folder, whatever their bytes (the recorded content
// of an item included), and, on a real mount, where a move inside the workspace's own file system
// is a rename, a temporary name in the folder such a move made.
TEST_P(CrossFileSystems, TheSweepKeepsPrivateNamesOutsideTheFoldersOfItsCopies) {
  CrossWorld w(GetParam());
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  const std::set<std::string> before = tree(w.fx.root);
  ASSERT_TRUE(w.execute(w.preview("其他")).ok());
  std::map<std::string, std::string> users = {
      {"别处/.quorvane-move-0123456789abcdef", "the user's notes"},
      {"别处/.quorvane-aside-0123456789abcdef", CrossWorld::content_of(0)},
  };
  if (GetParam() == Across::kTmpfs) users.emplace("其他/.quorvane-move-00000000000000cc", "the user's draft");
  for (const auto& [name, bytes] : users) w.fx.dir.write("ws/" + name, bytes);
  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(undone->message, "已撤销 3 个文件操作。");
  std::set<std::string> expected = before;
  for (const auto& [name, bytes] : users) {
    expected.insert(std::filesystem::path(name).parent_path().string() + "/");
    expected.insert(name);
    EXPECT_EQ(read_file(w.fx.at(name)), bytes) << name;
  }
  EXPECT_EQ(tree(w.fx.root), expected);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(w.old_path(i)), CrossWorld::content_of(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(Both, CrossFileSystems, ::testing::Values(Across::kSeam, Across::kTmpfs),
                         [](const ::testing::TestParamInfo<Across>& info) { return std::string(name_of(info.param)); });

// As a normal user (a forked child at uid 4242, also in group 5000), onto a real second file
// system: another user's file of a shared folder is refused before a byte is copied, with a writer
// holding it open and with one opening at "copy named"; the transaction rolls back and the write is
// found in the file. The user's own file of group 5000 goes there and back keeping that group.
TEST(CrossFileSystemsAsUser, AnotherUsersFileIsRefusedAndTheUsersOwnKeepsItsGroup) {
  if (const std::string reason = testing::as_user_skip_reason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  CrossWorld w(Across::kTmpfs);
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  give_tree(w.fx.dir.path(), testing::kUserUid, testing::kUserUid);
  const std::string shared = w.old_path(1);
  ASSERT_EQ(::chown(shared.c_str(), testing::kOtherUid, testing::kSharedGroup), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
  const std::set<std::string> before = tree(w.fx.root);
  std::string expected_content = CrossWorld::content_of(1);
  // The shared file's index row as it now is, and a preview made from it.
  const auto preview_as_it_is = [&] {
    w.fx.exec("UPDATE files SET sha256='" + testing::sha256_of(expected_content) +
              "',size=" + std::to_string(expected_content.size()) + " WHERE id='" + w.fx.ids["f1.pdf"] + "'");
    return w.preview();
  };
  const std::string written(testing::kEditBytes);

  const StepAsUser as_user(w.fx.dbPath);
  const std::string refused = "整理失败，已恢复先前更改。原因：文件移动失败：无法确认没有其他程序正在写入此文件";
  std::string preview = preview_as_it_is();
  {
    const UniqueFd holder(::open(shared.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(holder.get(), 0);
    EXPECT_EQ(as_user([&](Database& db) { return execute_preview(db, w.fx.workspace_id, preview); }, refused), 0);
    ASSERT_EQ(::write(holder.get(), written.data(), written.size()), static_cast<ssize_t>(written.size()));
    expected_content += written;
  }
  EXPECT_EQ(tree(w.fx.root), before);
  EXPECT_EQ(read_file(shared), expected_content);

  // The user's own editor opens the shared file at "copy named", or right after the run when that
  // step never came, and writes once.
  preview = preview_as_it_is();
  EXPECT_EQ(as_user(
                [&](Database& db) {
                  UniqueFd late;
                  const auto open_late = [&] { late = UniqueFd(::open(shared.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)); };
                  const TransactionHooks hooks = while_moving(shared, [&](std::string_view step) {
                    if (step == "copy named") open_late();
                  });
                  Result<TransactionResult> r = execute_preview(db, w.fx.workspace_id, preview, hooks);
                  if (late.get() < 0) open_late();
                  if (::write(late.get(), written.data(), written.size()) != static_cast<ssize_t>(written.size())) {
                    return Result<TransactionResult>(error("the editor could not write"));
                  }
                  return r;
                },
                refused),
            0);
  expected_content += written;
  EXPECT_EQ(tree(w.fx.root), before);
  EXPECT_EQ(read_file(shared), expected_content);

  // Once the file is the user's own (in the group both share), it goes there and back.
  ASSERT_EQ(::chown(shared.c_str(), testing::kUserUid, testing::kSharedGroup), 0);
  const std::string own = preview_as_it_is();
  EXPECT_EQ(as_user([&](Database& db) { return execute_preview(db, w.fx.workspace_id, own); },
                    "整理完成，已更改 3 个文件。"),
            0);
  struct stat st {};
  ASSERT_EQ(::stat(w.new_path(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kUserUid);
  EXPECT_EQ(st.st_gid, testing::kSharedGroup);
  EXPECT_EQ(as_user([&](Database& db) { return undo_transaction(db, w.fx.workspace_id); }, "已撤销 3 个文件操作。"), 0);
  EXPECT_EQ(tree(w.fx.root), before);
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, testing::kSharedGroup);
  EXPECT_EQ(read_file(shared), expected_content);
}

// As a normal user onto a disk that keeps permissions: a file the user narrowed after it was moved
// (0644 before, 0600 since) comes back 0600: the undo gives back the access the file has now,
// never the wider one recorded before the move.
TEST(CrossFileSystemsAsUser, TheUndoKeepsWhatTheUserNarrowed) {
  if (const std::string reason = testing::as_user_skip_reason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  CrossWorld w(Across::kTmpfs);
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  give_tree(w.fx.dir.path(), testing::kUserUid, testing::kUserUid);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::chmod(w.old_path(i).c_str(), 0644), 0);
  const std::string preview = w.preview();
  const StepAsUser as_user(w.fx.dbPath);
  ASSERT_EQ(as_user([&](Database& db) { return execute_preview(db, w.fx.workspace_id, preview); }), 0);
  ASSERT_EQ(::chmod(w.new_path(1).c_str(), 0600), 0);
  ASSERT_EQ(as_user([&](Database& db) { return undo_transaction(db, w.fx.workspace_id); }), 0);
  EXPECT_EQ(testing::file_mode(w.old_path(1)), 0600);
  EXPECT_EQ(testing::file_mode(w.old_path(0)), 0644);
  struct stat st {};
  ASSERT_EQ(::stat(w.old_path(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::kUserUid);
}

// A copy that runs out of room on the other file system fails the move, takes its unfinished
// copy away and leaves the source as it was.
TEST(CrossFileSystemsFull, TheFailedCopyLeavesNoTrace) {
  JournalFixture fx;
  std::filesystem::create_directories(fx.at(kMount));
  TmpfsMount mount(fx.at(kMount), "64k");
  if (!mount.mounted()) {
    GTEST_SKIP() << mount.reason();
  }
  const std::string big(512 * 1024, 'z');
  fx.add_file("big.pdf", big, "big.pdf");
  const std::set<std::string> before = tree(fx.root);
  const std::string preview = fx.store_preview({{"big.pdf", kMount, "big.pdf"}});
  auto guard = fx.lock();
  EXPECT_EQ(execute_preview(guard.db(), fx.workspace_id, preview).message(),
            "整理失败，已恢复先前更改。原因：文件移动失败：" + errno_text(ENOSPC));
  EXPECT_EQ(tree(fx.root), before);
  EXPECT_EQ(read_file(fx.at("big.pdf")), big);
}

struct CopyKill {
  Across across;
  bool undoing;  // killed while undoing, else while executing
  const char* step;
};

void PrintTo(const CopyKill& k, std::ostream* os) {
  *os << name_of(k.across) << (k.undoing ? ", undoing, " : ", executing, ") << k.step;
}

class CopyKilled : public ::testing::TestWithParam<CopyKill> {};

// Killed at a step of the second file's copy, the program never leaves a file without its bytes
// under one of its two names, no scan sees the copy's temporary name, and the next start and the
// undo put everything back.
TEST_P(CopyKilled, NothingIsLostAndTheUndoFinishes) {
  const CopyKill kill = GetParam();
  CrossWorld w(kill.across);
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  const std::set<std::string> before = tree(w.fx.root);
  const std::string preview = w.preview();
  if (kill.undoing) {
    ASSERT_TRUE(w.execute(preview).ok());
  }
  const bool killed = run_killed_at(w.fx.dbPath, kill.step, 2, [&](Database& db, const TransactionHooks& hooks) {
    if (kill.undoing) {
      (void)undo_transaction(db, w.fx.workspace_id, hooks);
    } else {
      (void)execute_preview(db, w.fx.workspace_id, preview, hooks);
    }
  });
  ASSERT_TRUE(killed);
  {
    Result<Database> reopened = open_database(w.fx.dbPath);  // the next start
    ASSERT_TRUE(reopened.ok()) << reopened.message();
  }

  for (int i = 0; i < 3; ++i) {
    const bool at_old = testing::exists_no_follow(w.old_path(i));
    const bool at_new = testing::exists_no_follow(w.new_path(i));
    ASSERT_TRUE(at_old || at_new) << i;
    if (at_old) {
      EXPECT_EQ(read_file(w.old_path(i)), CrossWorld::content_of(i)) << i;
    }
    if (at_new) {
      EXPECT_EQ(read_file(w.new_path(i)), CrossWorld::content_of(i)) << i;
    }
  }
  const std::string step = kill.step;
  // A temporary copy, or the source under its private name beside its complete copy.
  const bool temp_left = step == "copy created" || step == "copy written" || step == "source set aside";
  EXPECT_EQ(w.temp_files(), temp_left ? 1 : 0);
  walk_folder(w.fx.root, true, [](const WalkItem& item) {
    EXPECT_FALSE(is_move_temp_name(item.name)) << item.path;
    return true;
  });

  // Where the complete copy stands named beside the source, the undo takes the second name away.
  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(w.undo().message(), "没有可撤销的整理记录。");
  // The undo removed a temporary file the kill left, so the folder the execution made went too.
  EXPECT_EQ(tree(w.fx.root), before);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(w.old_path(i)), CrossWorld::content_of(i)) << i;
}

// The user's own files with the private names of a copy, in both of its folders and holding
// bytes, nothing, or an item's very content, stay through a run killed at each step of the copy
// and the undo after it: nothing the journal did not record is swept.
TEST_P(CopyKilled, TheUsersPrivateNamedFilesStay) {
  const CopyKill kill = GetParam();
  CrossWorld w(kill.across);
  if (!w.ready()) {
    GTEST_SKIP() << w.skip_reason();
  }
  const std::map<std::string, std::string> users = {
      {".quorvane-move-00000000000000e1", "the user's notes"},
      {".quorvane-aside-00000000000000e2", ""},
      {std::string(kMount) + "/.quorvane-move-00000000000000e3", ""},
      {std::string(kMount) + "/.quorvane-aside-00000000000000e4", CrossWorld::content_of(1)},
  };
  for (const auto& [name, bytes] : users) w.fx.dir.write("ws/" + name, bytes);
  const std::set<std::string> before = tree(w.fx.root);
  const std::string preview = w.preview();
  if (kill.undoing) {
    ASSERT_TRUE(w.execute(preview).ok());
  }
  ASSERT_TRUE(run_killed_at(w.fx.dbPath, kill.step, 2, [&](Database& db, const TransactionHooks& hooks) {
    if (kill.undoing) {
      (void)undo_transaction(db, w.fx.workspace_id, hooks);
    } else {
      (void)execute_preview(db, w.fx.workspace_id, preview, hooks);
    }
  }));
  ASSERT_TRUE(open_database(w.fx.dbPath).ok());  // the next start
  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  EXPECT_EQ(tree(w.fx.root), before);
  for (const auto& [name, bytes] : users) EXPECT_EQ(read_file(w.fx.at(name)), bytes) << name;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(read_file(w.old_path(i)), CrossWorld::content_of(i)) << i;
}

std::vector<CopyKill> copy_kills() {
  std::vector<CopyKill> out;
  for (Across across : {Across::kSeam, Across::kTmpfs}) {
    for (bool undoing : {false, true}) {
      for (const char* step : {"copy created", "copy written", "copy named", "copy folder synced", "source set aside",
                               "source removed"}) {
        out.push_back({across, undoing, step});
      }
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Steps, CopyKilled, ::testing::ValuesIn(copy_kills()),
                         [](const ::testing::TestParamInfo<CopyKill>& info) {
                           std::string name = std::string(name_of(info.param.across)) +
                                              (info.param.undoing ? "_undo_" : "_execute_") + info.param.step;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

// Starts, from the run about to be killed, another process whose open for writing found the
// second file's source right before it was set aside and now waits on the run's lease: once the
// run is gone, its open gets through and it appends `bytes` to the file wherever it stands, then
// writes one byte to `done`. Answers once that open has begun to break the lease.
void start_writer_at_set_aside(const std::string& folder, const std::string& bytes, int done) {
  UniqueFd dir;
  if (open_folder(folder, dir) != 0) return;
  const std::vector<std::string> aside = set_aside_names(dir.get());
  if (aside.size() != 1) return;
  const std::string path = folder + "/" + aside[0];
  int ready[2];
  if (::pipe(ready) != 0) return;
  if (::fork() == 0) {
    ::close(ready[0]);
    // The run's descriptors, its leased source among them, are the run's alone: kept here, the
    // lease would outlive the run.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != ready[1] && fd != done) ::close(fd);
    }
    // Refused at once, the lease still held: the break has begun.
    const int at_once = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (at_once >= 0 || errno != EWOULDBLOCK) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    if (fd >= 0) ::close(fd);
    if (written) (void)!::write(done, "w", 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  (void)!::read(ready[0], &c, 1);
  ::close(ready[0]);
}

class KilledWithASaveUnderWay : public ::testing::TestWithParam<bool> {};

// Killed right after the second file's source was set aside, while an editor's open waits on the
// lease: the editor's save goes into the set-aside source once the program is gone. The next undo
// takes that source as the newest version of the document: executing, it is back at its old name
// and counted; undoing, it is back at its new name, and the undo pauses there, as for any file
// changed since it was moved. Never a save under a private name, never the program's copy left.
TEST_P(KilledWithASaveUnderWay, TheSaveIsAtAVisibleName) {
  const bool undoing = GetParam();
  CrossWorld w(Across::kTmpfs);
  if (const std::string why = w.writers_unseen_reason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string preview = w.preview();
  if (undoing) {
    ASSERT_TRUE(w.execute(preview).ok());
  }
  const std::string saved(testing::kEditBytes);
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const std::string source = undoing ? w.new_path(1) : w.old_path(1);
  ASSERT_TRUE(run_killed_at(w.fx.dbPath, "never", 1, [&](Database& db, const TransactionHooks& hooks) {
    TransactionHooks at_aside = hooks;
    auto moving = std::make_shared<std::string>();
    at_aside.before_move = [moving](const std::string& from, const std::string&) { *moving = from; };
    at_aside.after_step = [&, moving](std::string_view step) {
      if (*moving != source || step != "source set aside") return;
      start_writer_at_set_aside(std::filesystem::path(source).parent_path().string(), saved, done[1]);
      ::raise(SIGKILL);
    };
    if (undoing) {
      (void)undo_transaction(db, w.fx.workspace_id, at_aside);
    } else {
      (void)execute_preview(db, w.fx.workspace_id, preview, at_aside);
    }
  }));
  ::close(done[1]);
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1) << "the editor's save was not made";
  ::close(done[0]);
  ASSERT_TRUE(open_database(w.fx.dbPath).ok());  // the next start

  const std::string expected = CrossWorld::content_of(1) + saved;
  const Result<TransactionResult> undone = w.undo();
  if (undoing) {
    EXPECT_EQ(undone.message(), "撤销暂停：文件内容已被修改：" + w.new_path(1));
    EXPECT_EQ(read_file(w.new_path(1)), expected);
    EXPECT_FALSE(testing::exists_no_follow(w.old_path(1)));
  } else {
    ASSERT_TRUE(undone.ok()) << undone.message();
    EXPECT_EQ(undone->message, "已撤销 2 个文件操作。");
    EXPECT_EQ(read_file(w.old_path(1)), expected);
    EXPECT_FALSE(testing::exists_no_follow(w.new_path(1)));
  }
  EXPECT_EQ(w.temp_files(), 0);
}

INSTANTIATE_TEST_SUITE_P(Both, KilledWithASaveUnderWay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "undo" : "execute"; });

// Starts another process that opens the set-aside source `aside` in `folder` for writing, appends
// `bytes`, holds it `hold_ms` more and closes it, then writes one byte to `done`.
void start_late_writer(const std::string& path, const std::string& bytes, int hold_ms, int done) {
  if (::fork() == 0) {
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != done) ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
    if (fd >= 0) ::close(fd);
    if (written) (void)!::write(done, "w", 1);
    ::_exit(0);
  }
}

struct EndedRun {
  bool undoing;
  int signal;
};

class EndedWhileALateWriterHoldsTheSource : public ::testing::TestWithParam<EndedRun> {};

// The program ended (killed, or told to end as a logout does) right after a move left its source
// to settle, while an editor that found the source before holds it open and saves into it: the
// save is on the disk, and the next start settles it once the editor lets go, at a visible name,
// with the activity entry that says where.
TEST_P(EndedWhileALateWriterHoldsTheSource, TheNextStartGivesTheSaveAVisibleName) {
  const EndedRun run = GetParam();
  CrossWorld w(Across::kTmpfs);
  if (const std::string why = w.writers_unseen_reason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  pretend_settling_time_over(false);
  const std::string preview = w.preview();
  if (run.undoing) {
    ASSERT_TRUE(w.execute(preview).ok());
    auto guard = w.fx.lock();
    ASSERT_EQ(settle_sources_everywhere(guard.db(), {}).waiting, 0u);
  }
  const std::string saved(testing::kEditBytes);
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const std::string source = run.undoing ? w.new_path(1) : w.old_path(1);
  const std::string folder = std::filesystem::path(source).parent_path().string();
  const pid_t child = ::fork();
  if (child == 0) {
    Result<Database> db = open_database(w.fx.dbPath);
    if (!db.ok()) ::_exit(3);
    auto moving = std::make_shared<std::string>();
    TransactionHooks hooks;
    hooks.before_move = [moving](const std::string& from, const std::string&) { *moving = from; };
    hooks.after_step = [&, moving](std::string_view step) {
      if (*moving != source || step != "source left to settle") return;
      UniqueFd dir;
      if (open_folder(folder, dir) != 0) ::_exit(4);
      for (const std::string& aside : set_aside_names(dir.get())) {
        if (read_file(folder + "/" + aside) == CrossWorld::content_of(1)) {
          start_late_writer(folder + "/" + aside, saved, 300, done[1]);
        }
      }
      ::raise(run.signal);
    };
    if (run.undoing) {
      (void)undo_transaction(*db, w.fx.workspace_id, hooks);
    } else {
      (void)execute_preview(*db, w.fx.workspace_id, preview, hooks);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == run.signal) << status;
  ::close(done[1]);
  {
    // The next start, while the editor may still hold the source.
    Result<Database> db = open_database(w.fx.dbPath);
    ASSERT_TRUE(db.ok()) << db.message();
    (void)settle_sources_everywhere(*db, {});
  }
  char c = 0;
  ASSERT_EQ(::read(done[0], &c, 1), 1) << "the editor's save was not made";
  ::close(done[0]);
  {
    auto guard = w.fx.lock();
    EXPECT_EQ(settle_sources_everywhere(guard.db(), {}).waiting, 0u);
  }
  const std::string at = run.undoing ? w.fx.at(std::string(kMount) + "/新/n1.pdf") : w.old_path(1);
  EXPECT_EQ(read_file(at), CrossWorld::content_of(1) + saved);
  EXPECT_EQ(w.fx.scalar("SELECT kind || ' ' || message FROM activity WHERE message LIKE '移动文件时%'"),
            std::string(run.undoing ? "undo" : "organize") + " 移动文件时其他程序保存的内容已写回：" + at);
  EXPECT_EQ(w.temp_files(), 0);
  pretend_settling_time_over(true);
}

INSTANTIATE_TEST_SUITE_P(Runs, EndedWhileALateWriterHoldsTheSource,
                         ::testing::Values(EndedRun{false, SIGKILL}, EndedRun{false, SIGTERM}, EndedRun{true, SIGKILL},
                                           EndedRun{true, SIGTERM}),
                         [](const ::testing::TestParamInfo<EndedRun>& info) {
                           return std::string(info.param.undoing ? "undo_" : "execute_") +
                                  (info.param.signal == SIGKILL ? "killed" : "terminated");
                         });

// A source waits on its disk until its settling time is over, and no longer: once it is over a
// run that holds the store settles it between its own files, and the settling thread without one;
// sources whose time is not over yet stay, whoever looks.
TEST(Settling, ASourceSettlesOnceItsTimeIsOverAndNotBefore) {
  CrossWorld w(Across::kSeam);
  pretend_settling_time_over(false);
  ASSERT_TRUE(w.execute(w.preview()).ok());
  EXPECT_EQ(w.temp_files(), 3);
  const auto time_over = [&] {
    w.fx.scalar("UPDATE transaction_entries SET settle_after=0 WHERE kind='settling'");
    note_settling_due(0);
  };
  // A second run into the same workspace, its time over for the first run's sources only.
  time_over();
  w.fx.add_file("g.pdf", "bytes of g", "g.pdf");
  ASSERT_TRUE(w.execute(w.fx.store_preview({{"g.pdf", kMount, "g.pdf"}})).ok());
  EXPECT_EQ(w.temp_files(), 1);
  EXPECT_FALSE(testing::exists_no_follow(w.fx.at("g.pdf")));
  {
    auto guard = w.fx.lock();
    SettleScope due;
    due.due_only = true;
    EXPECT_EQ(settle_sources_everywhere(guard.db(), due).settled, 0u);
  }
  EXPECT_EQ(w.temp_files(), 1);
  // Without a run, the settling thread.
  time_over();
  start_settling(w.fx.state);
  // The thread records on a connection of its own, right after each removal.
  bool settled = false;
  for (int i = 0; i < 3000 && !settled; ++i) {
    settled = w.temp_files() == 0 && w.fx.scalar("SELECT count(*) FROM transaction_entries") == "0";
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
  EXPECT_EQ(w.temp_files(), 0);
  pretend_settling_time_over(true);
}

// An editor that found a file by its name just before the move set it aside, and opens it for
// writing only once the move is over: the source stays on its disk under its private name until
// its settling, which gives the save its old path back, the very file the editor wrote, with an
// activity entry that says where. An unchanged source is simply removed then.
TEST(LateSave, IsGivenItsOldPathBackAtTheSettlingAndTheActivitySaysWhere) {
  CrossWorld w(Across::kSeam);
  if (const std::string why = w.writers_unseen_reason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  pretend_settling_time_over(false);
  UniqueFd found;
  auto moving = std::make_shared<std::string>();
  TransactionHooks hooks;
  hooks.before_move = [moving](const std::string& from, const std::string&) { *moving = from; };
  hooks.after_step = [&, moving](std::string_view step) {
    if (*moving != w.old_path(1) || step != "source set aside") return;
    UniqueFd folder;
    ASSERT_EQ(open_folder(w.fx.root, folder), 0);
    // The first file's source waits beside it already.
    for (const std::string& aside : set_aside_names(folder.get())) {
      if (read_file(w.fx.at(aside)) == CrossWorld::content_of(1)) {
        found = UniqueFd(::openat(folder.get(), aside.c_str(), O_PATH | O_CLOEXEC));
      }
    }
  };
  Result<TransactionResult> executed = w.execute(w.preview(), hooks);
  ASSERT_TRUE(executed.ok()) << executed.message();
  ASSERT_GE(found.get(), 0);
  EXPECT_FALSE(testing::exists_no_follow(w.old_path(1)));
  struct stat written {};
  {
    const std::string reopen = "/proc/self/fd/" + std::to_string(found.get());
    const UniqueFd late(::open(reopen.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(late.get(), 0);
    ASSERT_EQ(::write(late.get(), testing::kEditBytes.data(), testing::kEditBytes.size()),
              static_cast<ssize_t>(testing::kEditBytes.size()));
    ASSERT_EQ(::fstat(late.get(), &written), 0);
  }
  // Every source of the run waits on its disk, each under a private name, for its settling.
  EXPECT_EQ(w.temp_files(), 3);
  SettleCount settled;
  {
    auto guard = w.fx.lock();
    settled = settle_sources_everywhere(guard.db(), {});
  }
  EXPECT_EQ(settled.settled, 3u);
  EXPECT_EQ(settled.waiting, 0u);
  EXPECT_EQ(w.temp_files(), 0);
  EXPECT_EQ(read_file(w.old_path(1)), CrossWorld::content_of(1) + std::string(testing::kEditBytes));
  struct stat back {};
  ASSERT_EQ(::stat(w.old_path(1).c_str(), &back), 0);
  EXPECT_EQ(back.st_ino, written.st_ino);
  EXPECT_EQ(read_file(w.new_path(1)), CrossWorld::content_of(1));
  for (int i : {0, 2}) EXPECT_FALSE(testing::exists_no_follow(w.old_path(i))) << i;
  EXPECT_EQ(w.fx.scalar("SELECT message FROM activity WHERE message LIKE '移动文件时%'"),
            "移动文件时其他程序保存的内容已写回：" + w.old_path(1));
  EXPECT_EQ(w.fx.scalar("SELECT count(*) FROM transaction_entries"), "0");
  pretend_settling_time_over(true);
}

class ScannedWhileSetAside : public ::testing::TestWithParam<bool> {};

// Killed with the second file's source set aside, where a scan cannot see it, and scanned before
// the undo: the undo counts every file it brought back and leaves one row per file, at its path.
TEST_P(ScannedWhileSetAside, TheUndoCountsTheMoveAndLeavesNoStaleRow) {
  const bool undoing = GetParam();
  CrossWorld w(Across::kSeam);
  {
    auto guard = w.fx.lock();
    Settings settings = *load_settings(guard.db());
    settings.scanSubdirectories = true;
    ASSERT_TRUE(store_settings(guard.db(), settings).ok());
  }
  const std::string preview = w.preview();
  if (undoing) {
    ASSERT_TRUE(w.execute(preview).ok());
  }
  ASSERT_TRUE(run_killed_at(w.fx.dbPath, "source set aside", 2, [&](Database& db, const TransactionHooks& hooks) {
    if (undoing) {
      (void)undo_transaction(db, w.fx.workspace_id, hooks);
    } else {
      (void)execute_preview(db, w.fx.workspace_id, preview, hooks);
    }
  }));
  ASSERT_TRUE(open_database(w.fx.dbPath).ok());  // the next start
  testing::RecordingSink sink;
  Result<ScanResult> scanned = run_scan_job(w.fx.state, sink.handle(), w.fx.workspace_id);
  ASSERT_TRUE(scanned.ok()) << scanned.message();

  Result<TransactionResult> undone = w.undo();
  ASSERT_TRUE(undone.ok()) << undone.message();
  // Executing: f0 moved, f1 cut off; undoing: f2 was back already, f1's move back was cut off.
  EXPECT_EQ(undone->message, "已撤销 2 个文件操作。");
  std::set<std::pair<std::string, std::string>> rows;
  auto guard = w.fx.lock();
  Statement query = std::move(Statement::prepare(guard.db(), "SELECT path,status FROM files").value());
  while (*query.step()) rows.insert({*query.column_text(0), *query.column_text(1)});
  EXPECT_EQ(rows, (std::set<std::pair<std::string, std::string>>{
                      {w.old_path(0), "suggested"}, {w.old_path(1), "suggested"}, {w.old_path(2), "suggested"}}));
}

INSTANTIATE_TEST_SUITE_P(Both, ScannedWhileSetAside, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "undo" : "execute"; });

using Micros = std::chrono::microseconds;
using Work = std::function<void(Database&, const TransactionHooks&)>;

// When, after the fork, a child's copy was created and when it was named.
struct CopyWindow {
  Micros created{-1}, named{-1};
};

// Runs `work` on its own connection to the store in a child process, killed `delay` after the
// fork unless it has ended by then (a negative delay: never). With `window` (memory shared with
// the child), the child notes there when its copy was created and named.
void run_killed_after(const std::string& db_path, Micros delay, const Work& work, CopyWindow* window = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    Result<Database> db = open_database(db_path);
    if (!db.ok()) ::_exit(3);
    TransactionHooks hooks;
    if (window != nullptr) {
      hooks.after_step = [&](std::string_view what) {
        const auto since = std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - start);
        if (what == "copy created") window->created = since;
        if (what == "copy named") window->named = since;
      };
    }
    work(*db, hooks);
    ::_exit(0);
  }
  if (delay.count() >= 0) {
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);  // a child that has ended but is not yet waited for ignores it
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
}

// One large file bound for a folder the execution makes on the other file system.
struct LargeMoveWorld {
  LargeMoveWorld(Across across, const std::string& content) {
    std::filesystem::create_directories(fx.at(kMount));
    if (across == Across::kTmpfs) {
      mount.emplace(fx.at(kMount), "64m");
    } else {
      seam.emplace();
    }
    fx.add_file("big.pdf", content, "big.pdf");
  }
  bool ready() const { return !mount || mount->mounted(); }
  std::string preview() { return fx.store_preview({{"big.pdf", std::string(kMount) + "/新", "big.pdf"}}); }
  std::string old_path() const { return fx.at("big.pdf"); }
  std::string new_path() const { return fx.at(std::string(kMount) + "/新/big.pdf"); }
  int temp_files() const {
    int n = 0;
    for (const std::string& e : tree(fx.root)) n += is_move_temp_name(std::filesystem::path(e).filename().string());
    return n;
  }
  Result<TransactionResult> undo() {
    auto guard = fx.lock();
    return undo_transaction(guard.db(), fx.workspace_id);
  }
  Work execute_work(const std::string& preview) {
    return [this, preview](Database& db, const TransactionHooks& hooks) {
      (void)execute_preview(db, fx.workspace_id, preview, hooks);
    };
  }
  Work undo_work() {
    return [this](Database& db, const TransactionHooks& hooks) { (void)undo_transaction(db, fx.workspace_id, hooks); };
  }

  JournalFixture fx;
  std::optional<TmpfsMount> mount;
  std::optional<AcrossFileSystems> seam;
};

class KilledAtRandom : public ::testing::TestWithParam<Across> {};

// Killed at random instants of a large move onto the other file system or of its undo, mostly
// while the bytes are copied, the next start and one undo leave no temporary copy, the file whole
// at its old path only, and no folder the execution made.
TEST_P(KilledAtRandom, TheUndoLeavesNoCopyAndEveryByteOnce) {
  constexpr int kTrials = 10;  // even ones kill the execution, odd ones its undo
  const Across across = GetParam();
  std::string content(8 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 7);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // When each copy runs here undisturbed; the kills fall in that span and a quarter of it on
  // either side.
  void* shared = ::mmap(nullptr, 2 * sizeof(CopyWindow), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  CopyWindow* windows = new (shared) CopyWindow[2];  // [0] the execution's copy, [1] the undo's
  {
    LargeMoveWorld w(across, content);
    if (!w.ready()) {
      ::munmap(shared, 2 * sizeof(CopyWindow));
      GTEST_SKIP() << w.mount->reason();
    }
    run_killed_after(w.fx.dbPath, Micros(-1), w.execute_work(w.preview()), &windows[0]);
    run_killed_after(w.fx.dbPath, Micros(-1), w.undo_work(), &windows[1]);
    ASSERT_FALSE(testing::exists_no_follow(w.new_path()));
  }
  const CopyWindow timed[2] = {windows[0], windows[1]};
  ::munmap(shared, 2 * sizeof(CopyWindow));
  for (const CopyWindow& t : timed) ASSERT_LT(t.created, t.named);

  int left_by_kill = 0, left_after_undo = 0, both_named = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const bool undoing = trial % 2 == 1;
    const CopyWindow& t = timed[undoing ? 1 : 0];
    const Micros margin = (t.named - t.created) / 4;
    const Micros delay(std::uniform_int_distribution<long long>(std::max<long long>(0, (t.created - margin).count()),
                                                                (t.named + margin).count())(random));
    SCOPED_TRACE(std::string(undoing ? "undo" : "execution") + " killed after " + std::to_string(delay.count()) +
                 " us; its copy ran from " + std::to_string(t.created.count()) + " to " +
                 std::to_string(t.named.count()) + " us");
    LargeMoveWorld w(across, content);
    const std::set<std::string> before = tree(w.fx.root);
    const std::string preview = w.preview();
    if (undoing) {
      auto guard = w.fx.lock();
      ASSERT_TRUE(execute_preview(guard.db(), w.fx.workspace_id, preview).ok());
    }
    run_killed_after(w.fx.dbPath, delay, undoing ? w.undo_work() : w.execute_work(preview));
    {
      // The next start: its first settling pass takes a source the killed run left to settle.
      Result<Database> reopened = open_database(w.fx.dbPath);
      ASSERT_TRUE(reopened.ok()) << reopened.message();
      (void)settle_sources_everywhere(*reopened, {});
    }
    ASSERT_TRUE(read_file(w.old_path()) == content || read_file(w.new_path()) == content);
    left_by_kill += w.temp_files() > 0;

    // Killed with the complete copy named beside the source: the undo takes the second name away.
    both_named += testing::exists_no_follow(w.old_path()) && testing::exists_no_follow(w.new_path());
    Result<TransactionResult> undone = w.undo();
    if (!undone.ok()) {
      EXPECT_EQ(undone.message(), "没有可撤销的整理记录。");  // killed before the transaction was written
    }
    EXPECT_EQ(w.undo().message(), "没有可撤销的整理记录。");
    left_after_undo += w.temp_files() > 0;
    EXPECT_EQ(w.temp_files(), 0);
    EXPECT_EQ(tree(w.fx.root), before);
    EXPECT_TRUE(read_file(w.old_path()) == content);
  }
  RecordProperty("kills", kTrials);
  RecordProperty("left_by_kill", left_by_kill);
  RecordProperty("left_after_undo", left_after_undo);
  RecordProperty("both_named", both_named);
}

INSTANTIATE_TEST_SUITE_P(Both, KilledAtRandom, ::testing::Values(Across::kSeam, Across::kTmpfs),
                         [](const ::testing::TestParamInfo<Across>& info) { return std::string(name_of(info.param)); });

}  // namespace
}  // namespace quorvane
