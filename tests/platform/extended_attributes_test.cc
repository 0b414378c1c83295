#include "platform/extended_attributes.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <filesystem>
#include <optional>

#include "platform/file_attributes.h"
#include "platform/file_move.h"
#include "platform/folder_handles.h"
#include "platform/move_seams.h"
#include "platform/test_mount.h"
#include "support/as_user.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace quorvane::testing;

// Without its ACL a file's group bits say what the owning group may do, never more: its own
// entry, limited by the mask.
TEST(ModeWithoutAcl, TheGroupGetsItsOwnEntryLimitedByTheMask) {
  struct Case {
    const char* name;
    mode_t mode;
    std::string acl;
    mode_t expected;
  } cases[] = {
      {"mask wider than the group", 0660, nobody_may_write_acl(), 0640},
      {"group wider than the mask", 0644, acl_blob({{kUserObj, 6}, {kGroupObj, 6}, {kMask, 4}, {kOther, 4}}), 0644},
      {"no mask", 0750, acl_blob({{kUserObj, 7}, {kGroupObj, 5}, {kOther, 0}}), 0750},
      {"another version", 0660, acl_blob({{kUserObj, 6}, {kGroupObj, 6}, {kOther, 0}}, 1), 0600},
      {"cut short", 0664, nobody_may_write_acl().substr(0, 15), 0600},
      {"empty", 0660, "", 0600},
  };
  for (const Case& c : cases) EXPECT_EQ(mode_without_acl(c.mode, c.acl), c.expected) << c.name;
}

// A folder "from" beside a real ramfs "ramfs", which holds no extended attributes, both open.
struct RamfsTarget {
  RamfsTarget() : mount((dir.path() / "ramfs").string(), "ramfs", "mode=0755") {}
  // Moves from/a.pdf onto the ramfs; answers the moved file's path.
  fs::path move() {
    UniqueFd from, to;
    EXPECT_EQ(open_folder((dir.path() / "from").string(), from), 0);
    EXPECT_EQ(open_folder((dir.path() / "ramfs").string(), to), 0);
    EXPECT_EQ(move_between_folders(from.get(), "a.pdf", to.get(), "a.pdf"), 0);
    return dir.path() / "ramfs" / "a.pdf";
  }
  TempDir dir;
  bool made = fs::create_directories(dir.path() / "from") && fs::create_directories(dir.path() / "ramfs");
  TestMount mount;  // unmounted before the folder goes
};

// Onto a file system that holds no extended attributes (a real ramfs inside the folder), the
// move leaves them and the ACL behind, and the owning group keeps only what its entry gave it.
TEST(CopyExtendedAttributes, WhereTheTargetHoldsNoneNoOneGainsAccess) {
  RamfsTarget t;
  if (!t.mount.mounted()) {
    GTEST_SKIP() << t.mount.reason();
  }
  const std::string source = t.dir.write("from/a.pdf", "bytes").string();
  ASSERT_EQ(set_attribute(source, "user.origin", "scanner"), 0);
  ASSERT_EQ(set_attribute(source, kAccessAcl, nobody_may_write_acl()), 0);
  ASSERT_EQ(file_mode(source), 0660);

  const fs::path moved = t.move();
  EXPECT_EQ(read_file(moved), "bytes");
  EXPECT_TRUE(attributes_of(moved.string()).empty());
  EXPECT_EQ(file_mode(moved), 0640);
}

// A denial of the ACL stays one where the target holds no ACL: with user::rw- user:nobody:---
// group::r-- mask::r-- other::r--, nobody (a forked child at that uid) can read neither the file
// nor its copy on a ramfs, whose bits then grant the classes no more than the denial allows.
TEST(CopyExtendedAttributes, ADenialStaysOneWhereTheTargetHoldsNoAcl) {
  if (const std::string reason = as_user_skip_reason(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  RamfsTarget t;
  if (!t.mount.mounted()) {
    GTEST_SKIP() << t.mount.reason();
  }
  ASSERT_EQ(::chmod(t.dir.path().c_str(), 0755), 0);
  const std::string source = t.dir.write("from/a.pdf", "bytes").string();
  ASSERT_EQ(set_attribute(source, kAccessAcl,
                          acl_blob({{kUserObj, 6}, {kUser, 0, kNobody}, {kGroupObj, 4}, {kMask, 4}, {kOther, 4}})),
            0);
  ASSERT_EQ(file_mode(source), 0644);
  const auto nobody_reads = [](const std::string& path) {
    return run_as_user({kNobody, kNobody, {}}, [&path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd >= 0 ? 1 : 0;
    });
  };
  EXPECT_EQ(nobody_reads(source), std::optional<int>(0));

  const fs::path moved = t.move();
  EXPECT_EQ(read_file(moved), "bytes");
  EXPECT_TRUE(attributes_of(moved.string()).empty());
  // nobody may be in the owning group: the group loses its read as the other class does.
  EXPECT_EQ(file_mode(moved), 0600);
  EXPECT_EQ(nobody_reads(moved.string()), std::optional<int>(0));
}

// Each named entry limits the classes it may fall in without the ACL.
TEST(ModeWithoutAcl, NoNamedUserOrGroupGainsAccess) {
  struct Case {
    const char* name;
    mode_t mode;
    std::string acl;
    mode_t expected;
  } cases[] = {
      {"a named user denied", 0644, acl_blob({{kUserObj, 6}, {kUser, 0, kNobody}, {kGroupObj, 4}, {kMask, 4}, {kOther, 4}}),
       0600},
      {"a named user granted more than the classes", 0640,
       acl_blob({{kUserObj, 6}, {kUser, 6, kNobody}, {kGroupObj, 4}, {kMask, 6}, {kOther, 0}}), 0640},
      {"a named user limited by the mask", 0754,
       acl_blob({{kUserObj, 7}, {kUser, 7, kNobody}, {kGroupObj, 7}, {kMask, 5}, {kOther, 4}}), 0754},
      {"a named group denied", 0644, acl_blob({{kUserObj, 6}, {kGroupObj, 4}, {kGroup, 0, 5000}, {kMask, 4}, {kOther, 4}}),
       0640},
      {"a named group that may read only", 0666,
       acl_blob({{kUserObj, 6}, {kGroupObj, 6}, {kGroup, 4, 5000}, {kMask, 6}, {kOther, 6}}), 0664},
  };
  for (const Case& c : cases) EXPECT_EQ(mode_without_acl(c.mode, c.acl), c.expected) << c.name;
}

// The copy, like the rename, takes no ACL from the default ACL of its new folder, which would
// let a user in whom the file never admitted.
TEST(CopyExtendedAttributes, ACopyTakesNoAclFromItsNewFolder) {
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "copy" : "rename");
    AcrossFileSystems seam(across);
    TempDir dir;
    fs::create_directories(dir.path() / "from");
    fs::create_directories(dir.path() / "to");
    const std::string inherited =
        acl_blob({{kUserObj, 7}, {kUser, 6, kNobody}, {kGroupObj, 5}, {kMask, 7}, {kOther, 5}});
    if (const int code = set_attribute((dir.path() / "to").string(), kDefaultAcl, inherited); code != 0) {
      GTEST_SKIP() << "this file system takes no default ACL: " << strerror(code);
    }
    const std::string source = dir.write("from/a.pdf", "bytes").string();
    ASSERT_EQ(::chmod(source.c_str(), 0640), 0);
    UniqueFd from, to;
    ASSERT_EQ(open_folder((dir.path() / "from").string(), from), 0);
    ASSERT_EQ(open_folder((dir.path() / "to").string(), to), 0);

    ASSERT_EQ(move_between_folders(from.get(), "a.pdf", to.get(), "a.pdf"), 0);
    const fs::path moved = dir.path() / "to" / "a.pdf";
    EXPECT_EQ(attributes_of(moved.string()).count(kAccessAcl), 0u);
    EXPECT_EQ(file_mode(moved), 0640);
  }
}

}  // namespace
}  // namespace quorvane
