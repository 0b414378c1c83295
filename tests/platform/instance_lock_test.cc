#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/errno_text.h"
#include "support/file_mode.h"
#include "support/holding_child.h"
#include "support/proc_locks.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::TempDir;
using testing::UmaskGuard;

// A lock of another program: a description of its own, as another process would hold.
TEST(ProcessLock, HeldOnceForTheProcessAndRefusedWhileAnotherHoldsIt) {
  TempDir dir;
  const fs::path taken = dir.path() / "taken.lock";
  const int other = ::open(taken.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  Result<bool> refused = hold_process_lock(taken.string());
  ASSERT_TRUE(refused.ok()) << refused.message();
  EXPECT_FALSE(*refused);
  ::close(other);  // the other program ended
  Result<bool> now = hold_process_lock(taken.string());
  ASSERT_TRUE(now.ok() && *now);

  UmaskGuard no_mask(0);
  const fs::path fresh = dir.path() / "fresh.lock";
  Result<bool> held = hold_process_lock(fresh.string());
  ASSERT_TRUE(held.ok() && *held);
  EXPECT_EQ(file_mode(fresh), 0600);
  Result<bool> again = hold_process_lock(fresh.string());
  EXPECT_TRUE(again.ok() && *again) << "the same process holds it already";
  const int probe = ::open(fresh.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the lock is really taken";
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(probe);
}

TEST(ProcessLock, ALinkOrAFolderAtThePathIsNoLock) {
  TempDir dir;
  fs::create_symlink(dir.path() / "elsewhere.lock", dir.path() / "link.lock");
  fs::create_directory(dir.path() / "folder.lock");
  const struct {
    const char* name;
    int code;
  } cases[] = {{"link.lock", ELOOP}, {"folder.lock", EISDIR}};
  for (const auto& c : cases) {
    Result<bool> r = hold_process_lock((dir.path() / c.name).string());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), errno_text(c.code)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.lock"));
}

constexpr uid_t kOtherUser = 4242;

// Another program's try for the file lock of `path`, run as `uid` when given: '1' held, '0'
// refused, '2' failed, '3' the user could not be taken. Run in a HoldingChild, so it is the
// child that holds and this process that asks.
char lock_as(const fs::path& path, std::optional<uid_t> uid) {
  if (uid && !(::setgroups(0, nullptr) == 0 && ::setgid(*uid) == 0 && ::setuid(*uid) == 0)) return '3';
  Result<bool> held = hold_file_lock(path.string());
  return !held.ok() ? '2' : *held ? '1' : '0';
}

// The answer of hold_file_lock(path) in this process: 1 held, 0 refused, 2 failed.
int file_lock_here(const fs::path& path) {
  Result<bool> held = hold_file_lock(path.string());
  return !held.ok() ? 2 : *held ? 1 : 0;
}

// The lock is the file's: every way to the file meets it, and no name removed or replaced beside
// it takes it away; another file at the old name is free. Locks ask no privilege: a normal user's
// lock refuses root as root's refuses anyone.
TEST(FileLock, EveryPathToTheFileMeetsOneLockThatNoRemovedNameTakesAway) {
  for (const std::optional<uid_t> holder : {std::optional<uid_t>(), std::optional<uid_t>(kOtherUser)}) {
    if (holder && ::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    const std::string who = holder ? "a normal user's" : "root's";
    TempDir dir;
    const fs::path file = dir.write("store/data.sqlite", "");
    fs::create_symlink(file, dir.path() / "link.sqlite");
    fs::create_directory_symlink(dir.path() / "store", dir.path() / "via");
    fs::create_hard_link(file, dir.path() / "hard.sqlite");
    if (holder) {
      for (const fs::path& p : {dir.path(), dir.path() / "store", file}) {
        ASSERT_EQ(::chown(p.c_str(), *holder, *holder), 0) << p;
      }
    }
    testing::HoldingChild other([&] { return lock_as(dir.path() / "link.sqlite", holder); });
    ASSERT_EQ(other.answer(), '1') << who;
    EXPECT_EQ(testing::count_locks(file, "OFDLCK"), 1) << who;

    const fs::path moved = dir.path() / "store" / "moved.sqlite";
    for (const fs::path& p : {file, dir.path() / "link.sqlite", dir.path() / "via" / "data.sqlite",
                              dir.path() / "hard.sqlite"}) {
      EXPECT_EQ(file_lock_here(p), 0) << who << " " << p;
    }
    fs::rename(file, moved);
    fs::remove(dir.path() / "link.sqlite");
    fs::remove(dir.path() / "hard.sqlite");
    EXPECT_EQ(file_lock_here(moved), 0) << who;
    dir.write("store/data.sqlite", "");
    EXPECT_EQ(file_lock_here(file), 1) << who << ": a new file at the old name is another file";

    other.end();
    EXPECT_EQ(file_lock_here(moved), 1) << who << ": the lock went with its process";
    EXPECT_EQ(file_lock_here(dir.path() / "via" / "moved.sqlite"), 1) << who << ": held already, by any path";
    EXPECT_EQ(testing::count_locks(moved, "OFDLCK"), 1) << who << ": one lock, however often it was asked for";
  }
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A start that waits for another program's lock asks again and again: every ask after the first
// goes through the one descriptor the first opened, and the lock is had once the other has ended.
TEST(FileLock, AskedAgainWhileAnotherHoldsItCostsNoFurtherDescriptor) {
  TempDir dir;
  const fs::path file = dir.write("data.sqlite", "");
  testing::HoldingChild other([&] { return lock_as(file, std::nullopt); });
  ASSERT_EQ(other.answer(), '1');
  ASSERT_EQ(file_lock_here(file), 0);
  const std::size_t after_first = open_descriptors();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(file_lock_here(file), 0) << i;
  EXPECT_EQ(open_descriptors(), after_first);
  other.end();
  const std::size_t after_end = open_descriptors();  // less the pipe to the child
  EXPECT_EQ(file_lock_here(file), 1);
  EXPECT_EQ(open_descriptors(), after_end) << "the lock was taken through a new descriptor";
  EXPECT_EQ(testing::count_locks(file, "OFDLCK"), 1);
}

TEST(FileLock, OnlyAnExistingRegularFileCanBeLocked) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder.sqlite");
  fs::create_symlink(dir.path() / "nowhere.sqlite", dir.path() / "dangling.sqlite");
  const struct {
    const char* name;
    int code;
  } cases[] = {{"folder.sqlite", EISDIR}, {"missing.sqlite", ENOENT}, {"dangling.sqlite", ENOENT}};
  for (const auto& c : cases) {
    Result<bool> r = hold_file_lock((dir.path() / c.name).string());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), errno_text(c.code)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.sqlite")) << "nothing is created";
}

}  // namespace
}  // namespace quorvane
