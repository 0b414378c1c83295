#include "platform/paths.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>

#include "env_guard.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

TEST(CanonicalPath, ResolvesLinksAndDots) {
  TempDir dir;
  const fs::path file = dir.write("real/doc.txt", "x");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  fs::create_symlink(dir.path() / "via" / "doc.txt", dir.path() / "link.txt");

  for (const fs::path& p : {dir.path() / "link.txt", dir.path() / "via/./doc.txt",
                            dir.path() / "via/../real//doc.txt"}) {
    Result<std::string> got = canonical_path(p.string());
    ASSERT_TRUE(got.ok()) << p << ": " << got.message();
    EXPECT_EQ(*got, file.string()) << p;
  }
  Result<std::string> folder = canonical_path((dir.path() / "via").string());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, (dir.path() / "real").string());
}

TEST(CanonicalPath, FailsWithTheSystemTextAlone) {
  TempDir dir;
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  dir.write("file", "x");
  struct Case {
    fs::path path;
    int code;
  } cases[] = {
      {dir.path() / "missing", ENOENT},
      {dir.path() / "dangling", ENOENT},
      {dir.path() / "file" / "below", ENOTDIR},
      {"", ENOENT},
  };
  for (const auto& c : cases) {
    Result<std::string> got = canonical_path(c.path.string());
    ASSERT_FALSE(got.ok()) << c.path;
    EXPECT_EQ(got.message(), strerror(c.code)) << c.path;
  }
}

TEST(AppDataDir, FollowsTheXdgRules) {
  struct Case {
    std::optional<std::string> data_home, home;
    std::string want;  // a path, or the failure text
    bool ok;
  } cases[] = {
      {"/x/data", "/h", "/x/data/com.quorvane.desktop", true},
      {"/x/data/", "/h", "/x/data/com.quorvane.desktop", true},
      {"relative/data", "/h", "/h/.local/share/com.quorvane.desktop", true},
      {"", "/h", "/h/.local/share/com.quorvane.desktop", true},
      {std::nullopt, "/h/", "/h/.local/share/com.quorvane.desktop", true},
      {std::nullopt, "/", "/.local/share/com.quorvane.desktop", true},
      {std::nullopt, std::nullopt, "unknown path", false},
      {std::nullopt, "", "unknown path", false},
      {"data", "home", "unknown path", false},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", c.data_home);
    env.set("HOME", c.home);
    Result<std::string> got = app_data_dir();
    const std::string label = c.data_home.value_or("(unset)") + " | " + c.home.value_or("(unset)");
    ASSERT_EQ(got.ok(), c.ok) << label;
    EXPECT_EQ(got.ok() ? *got : got.message(), c.want) << label;
  }
}

}  // namespace
}  // namespace quorvane
