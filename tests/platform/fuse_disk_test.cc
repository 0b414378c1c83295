/*
 * Tests the FuseDisk helper once for each kind in kDiskKinds. It checks that the disk is a FUSE
 * mount of its own at its path and that files written there stay on it. On destruction it must
 * unmount, and no process or loop device may still hold its image. It must show every file with
 * the owner and umask it was given. If the process that mounted it dies without a destructor, the
 * disk detaches and a new one can mount at the same path. fuse_mounted_on, holders_of and soon are
 * the probes; soon polls because a detach after a death happens on its own time.
 */
#include "support/fuse_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include "support/as_user.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace testing {
// Names the kind in test output.
void PrintTo(DiskKind kind, std::ostream* out) { *out << disk_kind_name(kind); }
}  // namespace testing
namespace {

namespace fs = std::filesystem;
using testing::as_user_skip_reason;
using testing::DiskKind;
using testing::DiskOwner;
using testing::FuseDisk;
using testing::kDesktopUser;
using testing::read_file;
using testing::run_as_user;
using testing::TempDir;

// True only when the path sits on a device other than its parent's and statfs reports the FUSE
// magic; any failing stat or statfs gives false.
bool fuse_mounted_on(const fs::path& path) {
  struct stat here, parent;
  struct statfs sfs;
  return ::stat(path.c_str(), &here) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev && ::statfs(path.c_str(), &sfs) == 0 && sfs.f_type == FUSE_SUPER_MAGIC;
}

// How many descriptors of any process and loop devices still have `image` open: a driver that
// ended holds none.
int holders_of(const fs::path& image) {
  int holders = 0;
  std::error_code ignored;
  // Errors are ignored, so a process that exits mid-scan or whose fd folder cannot be read adds
  // nothing; links must equal the image path exactly.
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
      if (fs::read_symlink(fd.path(), ignored) == image) ++holders;
    }
  }
  for (const auto& device : fs::directory_iterator("/sys/block", ignored)) {
    const fs::path backing = device.path() / "loop" / "backing_file";
    // sysfs ends backing_file with a newline, hence the appended "\n".
    if (fs::exists(backing, ignored) && read_file(backing) == image.string() + "\n") ++holders;
  }
  return holders;
}

// Whether `done` holds within a few seconds.
template <typename Check>
bool soon(Check done) {
  // Up to 300 checks 10 ms apart, about 3 seconds, then one last check gives the answer.
  for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

class FuseDiskOfKind : public ::testing::TestWithParam<DiskKind> {};

TEST_P(FuseDiskOfKind, MountsAFileSystemOfItsOwnAndLetsItGoWholly) {
  TempDir dir;
  const fs::path at = dir.path() / "disk";
  fs::path image;
  {
    // The disk lives only in this block, so the checks after it see the state its destructor left.
    FuseDisk disk(GetParam(), dir.path().string(), at.string());
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    image = disk.image();
    ASSERT_TRUE(fuse_mounted_on(at));
    dir.write("disk/a.txt", "content");
    EXPECT_EQ(read_file(at / "a.txt"), "content");
    // The write through the mount must not appear as a plain file in the folder around it.
    EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));
  }
  EXPECT_FALSE(fuse_mounted_on(at));
  // `image` was copied out of the block because the disk is gone here.
  EXPECT_EQ(holders_of(image), 0) << "the driver ended before the disk was gone";
}

TEST_P(FuseDiskOfKind, ShowsEveryFileAsTheOwnerItWasMountedFor) {
  if (std::string why = as_user_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the user reaches the disk through it
  FuseDisk disk(GetParam(), dir.path().string(), (dir.path() / "disk").string(),
                DiskOwner{kDesktopUser.uid, kDesktopUser.gid, 022});
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const fs::path file = dir.path() / "disk" / "made by the user";
  // The file is created as the user with mode 0600, yet the check below expects 0755: 0777 with
  // the umask 022 removed, not the file's own bits.
  const std::optional<int> made = run_as_user(kDesktopUser, [&] {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd >= 0 && ::close(fd) == 0 ? 0 : errno;
  });
  ASSERT_EQ(made, 0);
  for (const fs::path& p : {fs::path(disk.path()), file}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kDesktopUser.uid) << p;
    EXPECT_EQ(st.st_gid, kDesktopUser.gid) << p;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << p << ": the umask's modes, not the file's own";
  }
}

// A test that dies with its disk mounted leaves nothing on the path: the next one mounts there.
TEST_P(FuseDiskOfKind, ADiskWhoseTestDiedIsDetached) {
  TempDir dir;
  const fs::path at = dir.path() / "disk";
  {
    // A first, normally ended disk lets the test skip before forking when this kind cannot mount
    // at all.
    FuseDisk first(GetParam(), dir.path().string(), at.string());
    if (!first.mounted()) GTEST_SKIP() << first.reason();
  }
  // The pipe carries the child's image path back, since the child's FuseDisk never returns to this
  // process.
  int image_line[2];
  ASSERT_EQ(::pipe(image_line), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // _exit skips the destructor, so the disk is left mounted by a process that is gone; exit code
    // 1 reports that it never mounted.
    FuseDisk dying(GetParam(), dir.path().string(), at.string());
    (void)!::write(image_line[1], dying.image().data(), dying.image().size());
    ::_exit(dying.mounted() ? 0 : 1);  // no destructor runs
  }
  ::close(image_line[1]);
  // The child writes the path in one write and the parent reads it once; `got` is 0 when nothing
  // came.
  char name[4096];
  const ssize_t got = ::read(image_line[0], name, sizeof name);
  ::close(image_line[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(got, 0);
  const fs::path image(std::string(name, static_cast<size_t>(got)));

  // The detach and the driver's end follow the child's death at their own pace, so both are
  // polled.
  EXPECT_TRUE(soon([&] { return !fuse_mounted_on(at); }));
  EXPECT_TRUE(soon([&] { return holders_of(image) == 0; })) << "its driver ended";
  // Mounting at the same path is the proof that nothing was left there.
  FuseDisk next(GetParam(), dir.path().string(), at.string());
  EXPECT_TRUE(next.mounted()) << next.reason();
}

// Each instance is named by disk_kind_name of its kind.
INSTANTIATE_TEST_SUITE_P(Kinds, FuseDiskOfKind, ::testing::ValuesIn(testing::kDiskKinds),
                         [](const auto& info) { return std::string(testing::disk_kind_name(info.param)); });

}  // namespace
}  // namespace quorvane
