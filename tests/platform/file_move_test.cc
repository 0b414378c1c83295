#include "platform/file_move.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// Each case runs through the public move and through the link fallback, which most test
// file systems never reach on their own.
struct Mover {
  const char* name;
  int (*move)(const std::string&, const std::string&);
};
const Mover kMovers[] = {
    {"renameat2", move_file_no_replace_code},
    {"link+unlink", move_file_by_link},
};

TEST(MoveFile, MovesIntoAnExistingFolder) {
  for (const Mover& m : kMovers) {
    TempDir dir;
    const fs::path from = dir.write("a.txt", "content");
    fs::create_directory(dir.path() / "sub");
    const fs::path to = dir.path() / "sub" / "b.txt";
    ASSERT_EQ(m.move(from.string(), to.string()), 0) << m.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(from))) << m.name;
    EXPECT_EQ(read_file(to), "content") << m.name;
  }
}

TEST(MoveFile, NeverReplacesATarget) {
  for (const Mover& m : kMovers) {
    TempDir dir;
    const fs::path from = dir.write("a.txt", "source");
    const fs::path taken = dir.write("taken.txt", "target");
    const fs::path dangling = dir.path() / "dangling";
    fs::create_symlink(dir.path() / "nowhere", dangling);
    for (const fs::path& to : {taken, dangling}) {
      EXPECT_EQ(m.move(from.string(), to.string()), EEXIST) << m.name << " " << to;
      EXPECT_EQ(read_file(from), "source") << m.name;
    }
    EXPECT_EQ(read_file(taken), "target") << m.name;
    EXPECT_TRUE(fs::is_symlink(dangling)) << m.name;
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere")) << m.name;
  }
}

TEST(MoveFile, ReportsTheFailingErrno) {
  for (const Mover& m : kMovers) {
    TempDir dir;
    const fs::path from = dir.write("a.txt", "x");
    struct Case {
      fs::path from, to;
      int code;
    } cases[] = {
        {dir.path() / "missing.txt", dir.path() / "b.txt", ENOENT},
        {from, dir.path() / "no-folder" / "b.txt", ENOENT},
        {from, from / "b.txt", ENOTDIR},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(m.move(c.from.string(), c.to.string()), c.code) << m.name << " " << c.to;
    }
    EXPECT_EQ(read_file(from), "x") << m.name;
  }
}

TEST(MoveFile, StatusCarriesTheSystemText) {
  TempDir dir;
  const fs::path from = dir.write("a.txt", "x");
  const fs::path taken = dir.write("b.txt", "y");
  Status exists = move_file_no_replace(from.string(), taken.string());
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.message(), strerror(EEXIST));
  Status missing = move_file_no_replace((dir.path() / "none").string(), taken.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), strerror(ENOENT));
  EXPECT_TRUE(move_file_no_replace(from.string(), (dir.path() / "c.txt").string()).ok());
}

}  // namespace
}  // namespace quorvane
