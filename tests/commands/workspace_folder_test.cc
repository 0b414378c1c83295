/*
 * Tests set_workspace_folder, which resolves a path to its canonical form and stores it as the
 * workspace's root. It refuses paths that are unreachable, not directories or not UTF-8, and
 * refuses while the job lock is held or undoable transactions exist. When the folder changes, the
 * workspace's files, analyses and previews are discarded and one activity entry is written. The
 * fixture creates a second folder holding real/sub and keeps real's canonical path. rows() counts
 * the workspace's index and log rows, so tests can compare them before and after a call.
 */
#include "commands/workspace_folder.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "commands/command_test.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;
using testing::TempDir;

// Expected text for a path that cannot be reached: the fixed prefix followed by strerror of the
// given errno.
std::string unreachable(int code) { return std::string("无法访问所选文件夹：") + std::strerror(code); }

class WorkspaceFolderTest : public CommandTest {
 protected:
  WorkspaceFolderTest() {
    fs::create_directories(other.path() / "real" / "sub");
    // canonical resolves any links inside the temporary path, so tests compare against exactly
    // what the function stores.
    canonical_other = fs::canonical(other.path() / "real").string();
  }

  // The workspace's rows that a change of folder discards, and the log.
  struct Rows {
    std::int64_t files, analyses, previews, entries;
  };
  // Each count is bound to the fixture's workspace_id; analyses are counted through that
  // workspace's files.
  Rows rows() {
    return {count("SELECT COUNT(*) FROM files WHERE workspace_id=?1"),
            count("SELECT COUNT(*) FROM analysis_results WHERE file_id IN (SELECT id FROM files WHERE workspace_id=?1)"),
            count("SELECT COUNT(*) FROM previews WHERE workspace_id=?1"),
            count("SELECT COUNT(*) FROM activity WHERE workspace_id=?1")};
  }

  // Gives the workspace two files (one missing), one analysis and one preview, so a change of
  // folder has rows to discard.
  void fill_index() {
    add_analysis(add_file("a.docx"));
    add_file("gone.docx", "missing");
    add_preview(workspace_id);
  }

  TempDir other;
  std::string canonical_other;
};

TEST_F(WorkspaceFolderTest, PathsRefusedBeforeAnyLock) {
  const fs::path file = other.write("f.txt", "x");
  const fs::path fifo = other.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A UTF-8 path whose canonical form is not UTF-8 could only be stored lossily.
  fs::create_directory(other.path() / "\xff");
  // The link's own name is valid UTF-8, but it resolves to the directory whose name is not.
  fs::create_directory_symlink(other.path() / "\xff", other.path() / "to-bytes");
  struct Case {
    std::string path;
    std::string message;
  };
  // An empty path reports ENOENT, a path below a regular file reports ENOTDIR and an embedded NUL
  // reports EINVAL. A file or FIFO that exists gets the request to pick a folder.
  const Case cases[] = {
      {(other.path() / "nothing").string(), unreachable(ENOENT)},
      {"", unreachable(ENOENT)},
      {(file / "below").string(), unreachable(ENOTDIR)},
      {file.string(), "请选择文件夹。"},
      {fifo.string(), "请选择文件夹。"},
      {std::string(canonical_other) + std::string(1, '\0') + "x", unreachable(EINVAL)},
      {canonical_other + "/\xff", unreachable(EILSEQ)},
      {(other.path() / "to-bytes").string(), unreachable(EILSEQ)},
  };
  // The job lock is held throughout: a path that fails to resolve is still reported as such.
  std::optional<JobGuard> job = state().jobLock.try_lock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Workspace> r = set_workspace_folder(state(), workspace_id, c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.message);
  }
  // With a path that does resolve, the held job lock is what refuses the change.
  EXPECT_EQ(set_workspace_folder(state(), workspace_id, canonical_other).message(),
            "扫描或分析任务运行期间不能更换文件夹。");
  job.reset();
  // No refused case changed the stored root.
  EXPECT_EQ(workspace(workspace_id).rootPath, folder.path().string());
}

TEST_F(WorkspaceFolderTest, AFolderReachedThroughALinkIsStoredAsItsCanonicalPath) {
  fill_index();
  const fs::path link = other.path() / "link";
  fs::create_directory_symlink(other.path() / "real", link);
  // The path goes through the link, into sub and back up, ending in "." and a slash. All of it
  // collapses to real's canonical path.
  Result<Workspace> r = set_workspace_folder(state(), workspace_id, (link / "sub" / ".." / ".").string() + "/");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->rootPath, canonical_other);
  EXPECT_EQ(workspace(workspace_id).rootPath, canonical_other);

  // The index is emptied, and the workspace's log holds just the entry for the folder choice.
  const Rows after = rows();
  EXPECT_EQ(after.files, 0);
  EXPECT_EQ(after.analyses, 0);
  EXPECT_EQ(after.previews, 0);
  ASSERT_EQ(after.entries, 1);
  EXPECT_EQ(activity()[0].kind, "workspace");
  EXPECT_EQ(activity()[0].message, "选择 Workspace 文件夹。");
}

TEST_F(WorkspaceFolderTest, TheFolderItAlreadyHasChangesNothing) {
  ASSERT_TRUE(set_workspace_folder(state(), workspace_id, canonical_other).ok());
  fill_index();
  add_transaction("applied");
  const Rows before = rows();
  fs::create_directory_symlink(other.path() / "real", other.path() / "again");
  // A second link to the same folder resolves to the stored root, so nothing is discarded or
  // logged. The applied transaction is not checked in this case, since the call succeeds.
  Result<Workspace> r = set_workspace_folder(state(), workspace_id, (other.path() / "again").string());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->rootPath, canonical_other);
  const Rows after = rows();
  EXPECT_EQ(after.files, before.files);
  EXPECT_EQ(after.analyses, before.analyses);
  EXPECT_EQ(after.previews, before.previews);
  EXPECT_EQ(after.entries, before.entries);
}

TEST_F(WorkspaceFolderTest, UndoableTransactionsKeepTheFolder) {
  fill_index();
  const Rows before = rows();
  // Each of these four statuses blocks the change and leaves the index and root untouched.
  for (const char* status : {"applied", "interrupted", "undoing", "executing"}) {
    SCOPED_TRACE(status);
    store.exec("DELETE FROM transactions");
    add_transaction(status);
    EXPECT_EQ(set_workspace_folder(state(), workspace_id, canonical_other).message(),
              "此 Workspace 存在可撤销的整理记录。请先撤销，再更换文件夹。");
    EXPECT_EQ(rows().files, before.files);
    EXPECT_EQ(rows().previews, before.previews);
    EXPECT_EQ(workspace(workspace_id).rootPath, folder.path().string());
  }
  // undone and rolled_back count as finished, so the change goes through and both transaction rows
  // are kept.
  store.exec("UPDATE transactions SET status='undone'");
  add_transaction("rolled_back");
  ASSERT_TRUE(set_workspace_folder(state(), workspace_id, canonical_other).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE workspace_id=?1"), 2) << "finished journals stay";
}

TEST_F(WorkspaceFolderTest, OnlyTheWorkspaceItselfChanges) {
  const std::string first = workspace_id;
  fill_index();
  Workspace fresh = [&] {
    auto guard = store.lock();
    return *insert_workspace(guard.db(), "New", std::nullopt, false);
  }();
  // The new workspace had no root. Giving it one leaves the first workspace's two files and its
  // preview in place.
  ASSERT_TRUE(set_workspace_folder(state(), fresh.id, canonical_other).ok()) << "a first folder";
  EXPECT_EQ(workspace(fresh.id).rootPath, canonical_other);
  EXPECT_EQ(rows().files, 2) << "another workspace's index stays";
  EXPECT_EQ(rows().previews, 1);

  EXPECT_EQ(set_workspace_folder(state(), "no-such-id", canonical_other).message(), "Workspace 不存在。");
  EXPECT_EQ(workspace(first).rootPath, folder.path().string());
}

TEST_F(WorkspaceFolderTest, FailuresAfterTheChecks) {
  fill_index();
  // The activity insert fails after the change is made: the error is returned, yet the new root
  // and the emptied index remain.
  fail_on("INSERT", "activity", "no log");
  EXPECT_EQ(set_workspace_folder(state(), workspace_id, canonical_other).message(), "no log");
  EXPECT_EQ(workspace(workspace_id).rootPath, canonical_other) << "the change is kept";
  EXPECT_EQ(rows().files, 0);

  // With the store unusable, the call fails with the database message, and the job lock it took is
  // released without being poisoned.
  poison_store();
  EXPECT_EQ(set_workspace_folder(state(), workspace_id, folder.path().string()).message(), "本地数据库暂时不可用。");
  EXPECT_FALSE(state().jobLock.poisoned());
  EXPECT_TRUE(state().jobLock.try_lock().has_value()) << "the job lock is released again";
}

TEST_F(WorkspaceFolderTest, APoisonedJobLockCountsAsHeld) {
  try {
    // The guard is destroyed while the exception unwinds. This poisons the lock, and
    // set_workspace_folder then treats it as held.
    std::optional<JobGuard> job = state().jobLock.try_lock();
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(set_workspace_folder(state(), workspace_id, canonical_other).message(),
            "扫描或分析任务运行期间不能更换文件夹。");
}

}  // namespace
}  // namespace quorvane
