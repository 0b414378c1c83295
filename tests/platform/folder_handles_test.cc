/*
 * Checks that open_folder_beneath opens a folder under a base descriptor and refuses links,
 * non-folders, missing names and every way out of the base, and that open_folder refuses a link or
 * a file at its path. The first test runs one table of paths twice, once with walk false and once
 * with walk true, through the WithoutOpenat2 seam. Both passes must give the same error codes.
 * Each success must hold the expected folder.
 */
#include "platform/folder_handles.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/move_seams.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WithoutOpenat2;

// Both forms of the opening answer alike: openat2, and the walk one name at a time.
TEST(OpenFolderBeneath, RefusesEveryLinkAndWayOutInBothForms) {
  TempDir dir;
  const fs::path base = dir.path() / "base";
  fs::create_directories(base / "sub/deeper");
  fs::create_directories(dir.path() / "outside/deeper");
  dir.write("base/file", "x");
  fs::create_symlink(base / "sub", base / "link-in");
  fs::create_symlink(dir.path() / "outside", base / "sub/link-out");
  fs::create_symlink(base / "nowhere", base / "dangling");

  // Code 0 means success; otherwise the errno expected. A dangling link answers ELOOP, not ENOENT,
  // and "sub/../sub" answers EXDEV though it ends inside base, so any ".." or absolute path counts
  // as a way out.
  struct Case {
    const char* relative;
    int code;
    const char* opens;  // the folder opened, relative to base, on success
  } cases[] = {
      {"", 0, "."},
      {"sub", 0, "sub"},
      {"./sub//deeper/", 0, "sub/deeper"},
      {"link-in", ELOOP, nullptr},
      {"link-in/deeper", ELOOP, nullptr},
      {"sub/link-out", ELOOP, nullptr},
      {"sub/link-out/deeper", ELOOP, nullptr},
      {"dangling", ELOOP, nullptr},
      {"file", ENOTDIR, nullptr},
      {"file/x", ENOTDIR, nullptr},
      {"none", ENOENT, nullptr},
      {"sub/none/x", ENOENT, nullptr},
      {"..", EXDEV, nullptr},
      {"sub/../sub", EXDEV, nullptr},
      {"/tmp", EXDEV, nullptr},
  };
  UniqueFd base_fd;
  ASSERT_EQ(open_folder(base.string(), base_fd), 0);
  // walk false uses openat2, walk true the one-name-at-a-time walk; the seam's lifetime covers the
  // whole pass.
  for (bool walk : {false, true}) {
    WithoutOpenat2 seam(walk);
    for (const Case& c : cases) {
      UniqueFd out;
      EXPECT_EQ(open_folder_beneath(base_fd.get(), c.relative, out), c.code) << c.relative << " walk=" << walk;
      if (c.code != 0) {
        // A refused open must leave `out` empty, not holding a partial descriptor.
        EXPECT_EQ(out.get(), -1) << c.relative;
        continue;
      }
      struct stat held {}, expected {};
      ASSERT_EQ(::fstat(out.get(), &held), 0);
      ASSERT_EQ(::stat((base / c.opens).c_str(), &expected), 0);
      // Matching inode numbers show the descriptor is on the folder named in `opens`, e.g.
      // "./sub//deeper/" on sub/deeper.
      EXPECT_EQ(held.st_ino, expected.st_ino) << c.relative << " walk=" << walk;
    }
  }
  EXPECT_TRUE(met_link_or_way_out(ELOOP));
  EXPECT_TRUE(met_link_or_way_out(EXDEV));
  EXPECT_FALSE(met_link_or_way_out(ENOENT));
}

TEST(OpenFolder, RefusesALinkAndAFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  dir.write("file", "x");
  UniqueFd out;
  EXPECT_EQ(open_folder((dir.path() / "real").string(), out), 0);
  EXPECT_GE(out.get(), 0);
  for (const char* name : {"link", "file"}) {
    UniqueFd refused;
    // A link to a real folder answers ENOTDIR just as a file does, so the last name is never
    // followed.
    EXPECT_EQ(open_folder((dir.path() / name).string(), refused), ENOTDIR) << name;
  }
  UniqueFd missing;
  EXPECT_EQ(open_folder((dir.path() / "none").string(), missing), ENOENT);
}

}  // namespace
}  // namespace quorvane
