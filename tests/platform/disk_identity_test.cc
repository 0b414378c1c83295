// A disk's identity as a normal user reads it: what the file system says of itself survives the
// disk's next plugging on another number, and another disk in its place reads as another one
// wherever the disk has an identity the user can read. A device that gives no answer is waited for
// a bounded time, and a disk whose recorded identity cannot be read is never taken for it.
#include "platform/disk_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/disk_kind.h"
#include "platform/disk_seams.h"
#include "platform/test_mount.h"
#include "platform/unique_fd.h"
#include "support/as_user.h"
#include "support/passthrough_disk.h"
#include "support/stick_image.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::StickImage;
using testing::StickKind;

// The identity of the folder `path` as the desktop user reads it, as its journal text; nothing
// when the user could not read it.
std::optional<std::string> identity_as_user(const std::string& path, const std::string& out) {
  const std::optional<int> answer = testing::run_as_user(testing::kDesktopUser, [&] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::optional<DiskIdentity> disk = fd >= 0 ? disk_identity_of(fd) : std::nullopt;
    if (!disk) return 1;
    std::ofstream(out) << disk_identity_text(*disk);
    return 0;
  });
  if (answer != 0) return std::nullopt;
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A disk's top folder opened to every user, where its driver lets permissions be set at all.
void open_to_all(const std::string& path) {
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::all, ignored);
}

class AsAUser : public ::testing::TestWithParam<StickKind> {};

TEST_P(AsAUser, TheSameStickOnAnotherNumberIsTheSameDisk) {
  if (const std::string why = testing::as_user_skip_reason(); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string mount = (dir.path() / "stick").string(), out = (dir.path() / "identity").string();
  StickImage stick(GetParam(), dir.path().string()), filler(GetParam(), dir.path().string()),
      other(GetParam(), dir.path().string());
  if (!stick.ready()) GTEST_SKIP() << stick.reason();
  ASSERT_EQ(stick.plug_in(mount), "");
  open_to_all(mount);
  const std::optional<std::string> then = identity_as_user(mount, out);
  ASSERT_TRUE(then);
  stick.eject();
  ASSERT_EQ(filler.plug_in((dir.path() / "filler").string()), "");
  ASSERT_EQ(stick.plug_in(mount), "");
  const std::optional<std::string> now = identity_as_user(mount, out);
  ASSERT_TRUE(now);
  const std::optional<DiskIdentity> recorded = parse_disk_identity(then), read = parse_disk_identity(now);
  ASSERT_TRUE(recorded && read) << *then << " / " << *now;
  EXPECT_EQ(match_disk(*recorded, *read), DiskMatch::kSame) << *then << " / " << *now;

  // Another disk of the kind at the same folder: told apart where the user can read an identity.
  stick.eject();
  ASSERT_EQ(other.plug_in(mount), "");
  open_to_all(mount);
  const std::optional<std::string> elsewhere = identity_as_user(mount, out);
  ASSERT_TRUE(elsewhere);
  const std::optional<DiskIdentity> another = parse_disk_identity(elsewhere);
  ASSERT_TRUE(another);
  EXPECT_EQ(match_disk(*recorded, *another), recorded->id.empty() ? DiskMatch::kSame : DiskMatch::kOther)
      << *then << " / " << *elsewhere;
}

INSTANTIATE_TEST_SUITE_P(Kinds, AsAUser, ::testing::ValuesIn(testing::kStickKinds),
                         [](const ::testing::TestParamInfo<StickKind>& info) {
                           return std::string(testing::stick_kind_name(info.param));
                         });

// The journal's texts: the form written now round-trips, a mount folder with ";" in it included;
// an older device number is read as one; anything else is no identity.
TEST(DiskIdentityText, RoundTripsAndReadsTheOlderForm) {
  DiskIdentity disk;
  disk.id = "uuid-1234-ABCD";
  disk.type = "vfat";
  disk.root = "/media/u/NO NAME;2";
  disk.device = "8:17";
  const std::optional<DiskIdentity> back = parse_disk_identity(disk_identity_text(disk));
  ASSERT_TRUE(back);
  EXPECT_EQ(disk_identity_text(*back), disk_identity_text(disk));
  EXPECT_EQ(back->root, disk.root);
  for (const char* older : {"8:17", "8:17@412"}) {
    const std::optional<DiskIdentity> old = parse_disk_identity(std::string(older));
    ASSERT_TRUE(old) << older;
    EXPECT_TRUE(old->device_only);
    EXPECT_EQ(old->device, "8:17");
  }
  for (const char* bad : {"", "8", "8:", "-8:17", "8:17@", "8:17@x", "id=x;type=y"}) {
    EXPECT_FALSE(parse_disk_identity(std::string(bad))) << bad;
  }
}

// On each disk a user may plug in, the kind its folder is on and the kind its recorded type names
// agree, so that a record and a folder are trusted alike.
TEST(DiskKindOf, TheFolderAndItsRecordedTypeTellTheSameKind) {
  testing::TempDir dir;
  for (const StickKind kind : testing::kStickKinds) {
    SCOPED_TRACE(testing::stick_kind_name(kind));
    StickImage stick(kind, dir.path().string());
    if (!stick.ready()) GTEST_SKIP() << stick.reason();
    const std::string mount = (dir.path() / testing::stick_kind_name(kind)).string();
    ASSERT_EQ(stick.plug_in(mount), "");
    const UniqueFd fd(::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const std::optional<DiskIdentity> disk = disk_identity_of(fd.get());
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk_kind_named(disk->type), disk_kind_of(fd.get())) << disk->type;
    const bool plugged_through_fuse = kind == StickKind::kExfat || kind == StickKind::kFat32 || kind == StickKind::kNtfs;
    EXPECT_EQ(disk_kind_of(fd.get()), plugged_through_fuse ? DiskKind::kUserSpace : DiskKind::kKeepsFiles);
    EXPECT_EQ(renumbers_files(*disk), renumbers_files_of(fd.get()));
  }
  testing::PassthroughDisk ours((dir.path() / "kept").string(), (dir.path() / "ours").string());
  if (!ours.mounted()) GTEST_SKIP() << ours.reason();
  const UniqueFd fd(::open(ours.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::optional<DiskIdentity> disk = fd.get() >= 0 ? disk_identity_of(fd.get()) : std::nullopt;
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->type, "fuse.passthrough");
  EXPECT_EQ(disk_kind_named(disk->type), DiskKind::kUserSpace);
  EXPECT_EQ(disk_kind_of(fd.get()), DiskKind::kUserSpace);
}

// Which disk a recorded one is: by its id where one was recorded, else by its type; one recorded
// with an id that cannot be read now is never taken for it.
TEST(MatchDisk, ARecordedIdThatCannotBeReadIsNeverTakenForTheDisk) {
  const auto disk = [](const char* id, const char* type, bool unreadable = false) {
    DiskIdentity d;
    d.id = id;
    d.type = type;
    d.root = "/media/u/stick";
    d.device = "8:17";
    d.unreadable = unreadable;
    return d;
  };
  const struct {
    const char* name;
    DiskIdentity recorded, now;
    DiskMatch match;
  } cases[] = {
      {"the same id", disk("uuid-A", "vfat"), disk("uuid-A", "vfat"), DiskMatch::kSame},
      {"another id", disk("uuid-A", "vfat"), disk("uuid-B", "vfat"), DiskMatch::kOther},
      {"the recorded id unreadable now", disk("uuid-A", "vfat"), disk("", "vfat", true), DiskMatch::kMissing},
      {"no id on the disk there now", disk("uuid-A", "vfat"), disk("", "vfat"), DiskMatch::kOther},
      {"recorded without an id: its type", disk("", "vfat"), disk("", "vfat", true), DiskMatch::kSame},
      {"recorded without an id, another type", disk("", "vfat"), disk("uuid-B", "exfat"), DiskMatch::kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_disk(c.recorded, c.now), c.match) << c.name;
  }
  DiskIdentity elsewhere = disk("uuid-A", "vfat");
  elsewhere.root = "/media/u";
  EXPECT_EQ(match_disk(disk("uuid-A", "vfat"), elsewhere), DiskMatch::kMissing);
}

// A disk served from a device that gives no answer: each check waits a bounded time and then
// cannot tell which disk it is; checks meanwhile join the one read still unanswered instead of
// starting more; once the device answers, its UUID is the disk's id. A device that answers within
// the usual wait is waited for.
TEST(SuperblockRead, AHangingDeviceIsWaitedForABoundedTimeAndReadOnce) {
  testing::TempDir dir;
  const std::string hanging_at = (dir.path() / "hanging").string(), slow_at = (dir.path() / "slow").string();
  std::filesystem::create_directories(hanging_at);
  std::filesystem::create_directories(slow_at);
  testing::TmpfsServedFrom hanging_disk("/dev/quorvane-test-hanging", hanging_at);
  if (!hanging_disk.mounted()) GTEST_SKIP() << hanging_disk.reason();
  testing::TmpfsServedFrom slow_disk("/dev/quorvane-test-slow", slow_at);
  ASSERT_TRUE(slow_disk.mounted()) << slow_disk.reason();
  const UniqueFd hanging_fd(::open(hanging_at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd slow_fd(::open(slow_at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(hanging_fd.get(), 0);
  ASSERT_GE(slow_fd.get(), 0);

  testing::HangingRead device;
  {
    const testing::SuperblockReadAs reads(device.read(), std::chrono::milliseconds(100));
    for (int i = 0; i < 3; ++i) {
      const std::optional<DiskIdentity> now = disk_identity_of(hanging_fd.get());
      ASSERT_TRUE(now);
      EXPECT_TRUE(now->unreadable);
      EXPECT_EQ(now->id, "");
    }
    EXPECT_EQ(device.begun(), 1) << "a read begun beside the one unanswered";
    device.answer("0123-4567");
    std::optional<DiskIdentity> now;
    for (int i = 0; i < 100 && !(now && !now->unreadable); ++i) now = disk_identity_of(hanging_fd.get());
    ASSERT_TRUE(now);
    EXPECT_FALSE(now->unreadable);
    EXPECT_EQ(now->id, "uuid-0123-4567");
  }

  const testing::SuperblockReadAs slow([](const std::string&) -> std::optional<std::string> {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return "89ab-cdef";
  });
  const std::optional<DiskIdentity> now = disk_identity_of(slow_fd.get());
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->unreadable);
  EXPECT_EQ(now->id, "uuid-89ab-cdef");
}

}  // namespace
}  // namespace quorvane
