#include "platform/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "platform/errno_text.h"
#include "support/file_mode.h"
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

}  // namespace
}  // namespace quorvane
