/*
 * Tests the path helpers against real files made under a temporary folder. They cover resolving
 * links and dot segments, choosing the data folder from XDG_DATA_HOME and HOME, deciding whether a
 * folder is the usual data folder, and making or narrowing owner-only files and folders. Each case
 * builds its entries under a TempDir and sets variables through an EnvGuard made fresh for that
 * case. Results are compared as text, and a failure must carry only the strerror text of the
 * expected errno. Modes are read back with file_mode, with the umask cleared wherever creation
 * modes are checked.
 */
#include "platform/paths.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "env_guard.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::file_mode;
using testing::TempDir;
using testing::UmaskGuard;

// Three spellings reach one file: a link through a linked folder, a dot segment, and a parent step
// with a doubled separator. All must equal the path dir.write returned, so the expectation holds
// only while the temporary folder's own path has no link in it.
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
  // A link to a folder resolves to the folder it names, not to the link.
  Result<std::string> folder = canonical_path((dir.path() / "via").string());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, (dir.path() / "real").string());
}

// The message must be exactly strerror of the errno, with no path or prefix added. A dangling link
// reports ENOENT like a missing name, a name below a plain file reports ENOTDIR, and the empty
// path reports ENOENT.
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

// Here std::nullopt means the variable is unset. An absolute XDG_DATA_HOME wins and loses its
// trailing slash, while a relative or empty one falls back to HOME/.local/share. A HOME of "/"
// gives "/.local/share" with no doubled slash. An unset, empty or relative HOME fails with the
// text "unknown path".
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

// One rule names the usual folder, and every path to that folder is known as it.
TEST(AppDataDir, TheUsualFolderIsKnownByEveryPathToIt) {
  TempDir dir;
  const fs::path home = dir.path() / "h";
  const fs::path usual = home / ".local/share/com.quorvane.desktop";
  fs::create_directories(usual);
  fs::create_directory_symlink(home, dir.path() / "link");
  fs::create_directories(dir.path() / "x/com.quorvane.desktop");
  // A trailing slash on either side, HOME spelled through the link, and the folder spelled through
  // the link with a dot segment all count as usual, so the check must compare folders after
  // resolving links. A same-named folder elsewhere, a missing folder, an unset HOME and a relative
  // HOME do not count.
  struct Case {
    std::optional<std::string> home;
    fs::path folder;
    bool usual;
  } cases[] = {
      {home.string(), usual, true},
      {home.string() + "/", usual.string() + "/", true},
      {(dir.path() / "link").string(), usual, true},
      {home.string(), dir.path() / "link/.local/share/./com.quorvane.desktop", true},
      {home.string(), dir.path() / "x/com.quorvane.desktop", false},
      {home.string(), home / ".local/share/missing", false},
      {std::nullopt, usual, false},
      {"h", usual, false},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("HOME", c.home);
    EXPECT_EQ(is_usual_app_data_dir(c.folder.string()), c.usual) << c.home.value_or("(unset)") << " | " << c.folder;
  }
  // A relative XDG_DATA_HOME is ignored, so the data folder is the usual one.
  EnvGuard env;
  // Ties app_data_dir to the usual-folder check: the fallback it picks for a relative
  // XDG_DATA_HOME must be recognised as usual.
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", "relative/data");
  Result<std::string> data = app_data_dir();
  ASSERT_TRUE(data.ok());
  EXPECT_TRUE(is_usual_app_data_dir(*data));
  // The x folder was made beforehand, so the false answer comes from where the folder lies, not
  // from its absence.
  env.set("XDG_DATA_HOME", (dir.path() / "x").string());
  Result<std::string> other = app_data_dir();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(is_usual_app_data_dir(*other));
}

// The usual folder of a HOME that is not the user's own home (as the user database names it) is
// not the user's usual folder.
TEST(AppDataDir, TheUsualFolderOfAnotherHomeIsNotTheUsersOwn) {
  TempDir dir;
  const fs::path usual = dir.path() / "h/.local/share/com.quorvane.desktop";
  fs::create_directories(usual);
  EnvGuard env;
  env.set("HOME", (dir.path() / "h").string());
  // Both checks look at the same folder; only the second also consults the user database, which
  // does not name this temporary HOME, so the two answers differ.
  ASSERT_TRUE(is_usual_app_data_dir(usual.string()));
  EXPECT_FALSE(is_own_usual_app_data_dir(usual.string()));
}

// The modes do not lean on the umask: with none at all, what is made is still owner only.
TEST(PrivateFolders, NewLevelsAreOwnerOnlyAndExistingOnesAreLeftAlone) {
  TempDir dir;
  // With the umask at zero, a 0700 on the new levels can only come from the mode
  // make_private_folders asks for itself.
  UmaskGuard no_mask(0);
  const fs::path existing = dir.path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  const fs::path deep = existing / "a" / "b" / "c";
  // Three levels below existing are missing and must each be made 0700, while existing keeps the
  // 0755 set on it, so a level already there is never narrowed.
  ASSERT_TRUE(make_private_folders(deep.string()).ok());
  for (const fs::path& made : {existing / "a", existing / "a" / "b", deep}) EXPECT_EQ(file_mode(made), 0700) << made;
  EXPECT_EQ(file_mode(existing), 0755);
  // Again, with a trailing separator: nothing to make, nothing changed.
  ASSERT_TRUE(make_private_folders(deep.string() + "/").ok());
  EXPECT_EQ(file_mode(deep), 0700);
}

TEST(PrivateFolders, ALevelThatIsNoFolderFailsWithTheSystemText) {
  TempDir dir;
  dir.write("plain", "x");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  // A plain file fails with ENOTDIR, whether it is the last level or a middle one, and a dangling
  // link fails with ENOENT. A new level below the linked folder is made inside real, where the
  // check after the loop finds it with mode 0700.
  struct Case {
    fs::path folder;
    int code;  // 0: made, or already a folder
  } cases[] = {
      {dir.path() / "plain", ENOTDIR},
      {dir.path() / "plain" / "below", ENOTDIR},
      {dir.path() / "dangling", ENOENT},
      {dir.path() / "via", 0},  // a link to a folder is a folder to stand in
      {dir.path() / "via" / "new", 0},
  };
  for (const auto& c : cases) {
    Status made = make_private_folders(c.folder.string());
    ASSERT_EQ(made.ok(), c.code == 0) << c.folder;
    if (c.code != 0) {
      EXPECT_EQ(made.message(), strerror(c.code)) << c.folder;
    }
  }
  EXPECT_EQ(file_mode(dir.path() / "real" / "new"), 0700);
}

TEST(PrivateFile, IsMadeOwnerOnlyOnceAndNeverReplaced) {
  TempDir dir;
  // Cleared so the 0600 below shows the mode the call asks for, not one narrowed by the umask.
  UmaskGuard no_mask(0);
  const fs::path fresh = dir.path() / "store";
  ASSERT_TRUE(create_private_file(fresh.string()).ok());
  EXPECT_EQ(file_mode(fresh), 0600);
  EXPECT_EQ(fs::file_size(fresh), 0u);

  // An existing file with content, a dangling link and a folder all count as success and are left
  // as they are. Content and mode stay, and the link's target is not created. Only a path below a
  // plain file fails, with the ENOTDIR text alone.
  const fs::path kept = dir.write("kept", "content");
  ::chmod(kept.c_str(), 0644);
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  for (const fs::path& p : {kept, dir.path() / "link", dir.path()}) EXPECT_TRUE(create_private_file(p.string()).ok()) << p;
  EXPECT_EQ(testing::read_file(kept), "content");
  EXPECT_EQ(file_mode(kept), 0644);
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere")) << "a link is never followed to make its target";

  Status under_file = create_private_file((kept / "x").string());
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.message(), strerror(ENOTDIR));
}

TEST(RestrictToOwner, ClearsGroupAndOtherBitsOfItsKindOnly) {
  TempDir dir;
  const fs::path file = dir.write("file", "x");
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  const fs::path target = dir.write("target", "x");
  fs::create_symlink(target, dir.path() / "link");
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  using Restrict = Status (*)(const std::string&);
  // Each case sets a starting mode, restricts, and reads the mode back. Only group and other bits
  // are cleared: 0644 becomes 0600, 0777 becomes 0700, 0400 stays, and 02775 keeps its set-group
  // bit as 02700. An entry of the other kind, or a FIFO, keeps its mode and still reports success.
  struct Case {
    const char* what;
    Restrict restrict;
    fs::path path;
    int before, after;
  } cases[] = {
      {"wide file", restrict_file_to_owner, file, 0644, 0600},
      {"file open to all", restrict_file_to_owner, file, 0777, 0700},
      {"narrow file kept as it is", restrict_file_to_owner, file, 0400, 0400},
      {"wide folder", restrict_folder_to_owner, folder, 0755, 0700},
      {"folder with its set-group bit", restrict_folder_to_owner, folder, 02775, 02700},
      {"a folder is no file", restrict_file_to_owner, folder, 0755, 0755},
      {"a file is no folder", restrict_folder_to_owner, file, 0644, 0644},
      {"a FIFO is neither, and opening it does not block", restrict_file_to_owner, fifo, 0644, 0644},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(c.path.c_str(), static_cast<mode_t>(c.before)), 0) << c.what;
    EXPECT_TRUE(c.restrict(c.path.string()).ok()) << c.what;
    EXPECT_EQ(file_mode(c.path), c.after) << c.what;
  }
  // A link is left alone, and so is what it points to.
  ::chmod(target.c_str(), 0644);
  EXPECT_TRUE(restrict_file_to_owner((dir.path() / "link").string()).ok());
  EXPECT_EQ(file_mode(target), 0644);
  // A missing path is nothing to restrict, so it reports success rather than an error.
  EXPECT_TRUE(restrict_folder_to_owner((dir.path() / "missing").string()).ok());
}

}  // namespace
}  // namespace quorvane
