// The settling of a set-aside source on the disks users plug in, served by user-space drivers: a
// writer that holds the source when the settling looks, that opens it while its bytes are read, or
// that reached it right at its unlink keeps everything it writes.
#include "platform/settle_step.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <ostream>
#include <string>
#include <thread>

#include "platform/open_elsewhere.h"
#include "platform/unique_fd.h"
#include "support/as_user.h"
#include "support/fuse_disk.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::DiskKind;
using testing::FuseDisk;
using testing::read_file;
using testing::TempDir;

constexpr char kAside[] = ".quorvane-aside-0123456789abcdef";
constexpr char kOriginal[] = "the document as it was moved";
constexpr char kSaved[] = "; saved later";

struct WriterCase {
  DiskKind kind;
  const char* step;  // where the writer's open arrives: "" before the settling looks
};

void PrintTo(const WriterCase& c, std::ostream* out) { *out << testing::disk_kind_name(c.kind) << " " << c.step; }

class WriterOnAUserSpaceDisk : public ::testing::TestWithParam<WriterCase> {};

TEST_P(WriterOnAUserSpaceDisk, KeepsEverythingItWritesAfter) {
  const WriterCase c = GetParam();
  TempDir dir;
  FuseDisk disk(c.kind, dir.path().string(), (dir.path() / "disk").string());
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  dir.write(std::string("disk/") + kAside, kOriginal);
  UniqueFd folder(::open(disk.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(folder.get(), 0);
  struct stat was {};
  ASSERT_EQ(::fstatat(folder.get(), kAside, &was, AT_SYMLINK_NOFOLLOW), 0);
  SettleTerms terms;
  terms.entry.by_name = true;
  terms.was = {true, was.st_size, was.st_mtim, was.st_ctim};
  terms.name = "doc.pdf";
  // A handle found before the settling, as an editor that had the file open for reading holds it.
  const UniqueFd found(::openat(folder.get(), kAside, O_PATH | O_CLOEXEC));
  ASSERT_GE(found.get(), 0);
  UniqueFd writer;
  const auto open_writer = [&] {
    writer = UniqueFd(::open(("/proc/self/fd/" + std::to_string(found.get())).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_GE(writer.get(), 0);
  };
  if (*c.step == '\0') open_writer();
  hook_removal_steps([&](std::string_view step, int, const std::string&) {
    if (step == c.step && writer.get() < 0) open_writer();
  });
  Settled settled = settle_set_aside(folder.get(), kAside, terms);
  hook_removal_steps({});
  ASSERT_GE(writer.get(), 0);
  ASSERT_EQ(::write(writer.get(), kSaved, sizeof kSaved - 1), static_cast<ssize_t>(sizeof kSaved - 1));
  writer.reset();
  if (settled.end == SettleEnd::kWriterAtRemoval) {
    settled = write_back_once_let_go(folder.get(), std::move(settled.held), terms, {});
    EXPECT_EQ(settled.end, SettleEnd::kWrittenBack);
  } else {
    // Seen before its removal: it stays, and settles once the writer has let go.
    ASSERT_EQ(settled.end, SettleEnd::kWriterHolds);
    settled = settle_set_aside(folder.get(), kAside, terms);
    EXPECT_EQ(settled.end, SettleEnd::kNamedBack);
  }
  EXPECT_EQ(settled.name, "doc.pdf");
  EXPECT_EQ(read_file(disk.path() + "/doc.pdf"), std::string(kOriginal) + kSaved);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriterOnAUserSpaceDisk,
                         ::testing::Values(WriterCase{DiskKind::kExfat, ""}, WriterCase{DiskKind::kExfat, "checked"},
                                           WriterCase{DiskKind::kExfat, "unlinked"}, WriterCase{DiskKind::kNtfs, ""},
                                           WriterCase{DiskKind::kNtfs, "checked"},
                                           WriterCase{DiskKind::kNtfs, "unlinked"}),
                         [](const ::testing::TestParamInfo<WriterCase>& info) {
                           return std::string(testing::disk_kind_name(info.param.kind)) + "_" +
                                  (*info.param.step == '\0' ? "held" : info.param.step);
                         });

}  // namespace
}  // namespace quorvane

namespace quorvane {
namespace {

// As the desktop user, not root: another process of the user that holds the source open for
// writing is seen, by the lease and by the look at the descriptors the user may read, and the
// source stays; once it has let go, the unchanged source is removed.
TEST(SettleAsAUser, AWriterOfTheUsersOwnIsSeenAndTheSourceStaysUntilItLetsGo) {
  if (const std::string why = testing::as_user_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  dir.write(std::string("own/") + kAside, kOriginal);
  const std::string folder = (dir.path() / "own").string();
  ASSERT_EQ(::chown(dir.path().c_str(), testing::kDesktopUser.uid, testing::kDesktopUser.gid), 0);
  ASSERT_EQ(::chown(folder.c_str(), testing::kDesktopUser.uid, testing::kDesktopUser.gid), 0);
  ASSERT_EQ(::chown((folder + "/" + kAside).c_str(), testing::kDesktopUser.uid, testing::kDesktopUser.gid), 0);
  const std::optional<int> answer = testing::run_as_user(testing::kDesktopUser, [&] {
    // A process that dropped root is kept from reading its own descriptors; a user's program
    // started as the user never is.
    ::prctl(PR_SET_DUMPABLE, 1);
    UniqueFd at(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat was {};
    if (at.get() < 0 || ::fstatat(at.get(), kAside, &was, AT_SYMLINK_NOFOLLOW) != 0) return 1;
    SettleTerms terms;
    terms.entry.by_name = true;
    terms.was = {true, was.st_size, was.st_mtim, was.st_ctim};
    terms.name = "doc.pdf";
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return 2;
    const pid_t writer = ::fork();
    if (writer == 0) {
      const int fd = ::openat(at.get(), kAside, O_WRONLY | O_CLOEXEC);
      char c = 'w';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      if (fd >= 0) ::close(fd);
      ::_exit(0);
    }
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) return 3;
    const UniqueFd held(::openat(at.get(), kAside, O_RDONLY | O_CLOEXEC));
    const bool seen = open_elsewhere(held.get());
    const SettleEnd while_held = settle_set_aside(at.get(), kAside, terms).end;
    (void)!::write(done[1], &c, 1);
    ::waitpid(writer, nullptr, 0);
    const SettleEnd after = settle_set_aside(at.get(), kAside, terms).end;
    if (!seen) return 4;
    if (while_held != SettleEnd::kWriterHolds) return 5;
    return after == SettleEnd::kRemoved ? 0 : 6;
  });
  ASSERT_TRUE(answer.has_value()) << "the child could not run as the desktop user";
  EXPECT_EQ(*answer, 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + kAside));
}

}  // namespace
}  // namespace quorvane
