/*
 * Checks the path rules that transactions rely on: the workspace root check, the source and target
 * checks, a move that never replaces anything, occupancy with ASCII case-insensitive siblings, and
 * the purely textual path helpers. Every test builds its own Tree in a fresh TempDir: a workspace
 * with a regular file, a sub-folder, a FIFO, links pointing inside and outside, and a dangling
 * link. Each check is called with the root and a path, and a refusal is compared by its exact
 * message.
 */
#include "transactions/path_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "platform/errno_text.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// A workspace folder "ws" with a file, a sub-folder, links in and out, and an outside folder.
struct Tree {
  // Links are made with absolute targets: link-in points to ws/a.pdf, link-out to a file outside,
  // dangling to a path that does not exist, dir-out to the outside folder and dir-in to ws/sub;
  // fifo.pdf has a .pdf name but is not a regular file.
  Tree() {
    root = (dir.path() / "ws").string();
    dir.write("ws/a.pdf", "a");
    dir.write("ws/sub/b.pdf", "b");
    dir.write("outside/o.pdf", "o");
    fs::create_symlink(dir.path() / "ws/a.pdf", dir.path() / "ws/link-in.pdf");
    fs::create_symlink(dir.path() / "outside/o.pdf", dir.path() / "ws/link-out.pdf");
    fs::create_symlink(dir.path() / "ws/nowhere.pdf", dir.path() / "ws/dangling.pdf");
    fs::create_symlink(dir.path() / "outside", dir.path() / "ws/dir-out");
    fs::create_symlink(dir.path() / "ws/sub", dir.path() / "ws/dir-in");
    mkfifo((dir.path() / "ws/fifo.pdf").c_str(), 0600);
  }
  std::string at(const std::string& relative) const { return root + "/" + relative; }

  TempDir dir;
  std::string root;
};

struct Refusal {
  std::string path;
  std::string message;
};

// Each path of `cases` is refused by `check` under `root` with exactly its message.
void expect_refusals(Status (*check)(const std::string&, const std::string&), const std::string& root,
                     const std::vector<Refusal>& cases) {
  // ASSERT stops at the first path that is accepted, so later cases are not reported against a
  // check that is already failing.
  for (const Refusal& c : cases) {
    Status s = check(root, c.path);
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.message(), c.message) << c.path;
  }
}

// A root reached through a symlink is answered as the canonical folder. A missing rootPath and an
// empty one are different cases: nullopt asks for a folder to be chosen, while "" fails like a
// missing path, with ENOENT.
TEST(CheckWorkspaceFolder, AnswersTheCanonicalRootOrWhyNot) {
  Tree t;
  fs::create_symlink(t.root, t.dir.path() / "ws-link");
  Workspace ws;
  ws.rootPath = (t.dir.path() / "ws-link").string();
  Result<std::string> root = check_workspace_folder(ws);
  ASSERT_TRUE(root.ok()) << root.message();
  EXPECT_EQ(*root, t.root);

  struct Case {
    std::optional<std::string> rootPath;
    std::string message;
  } cases[] = {
      {std::nullopt, "请先选择 Workspace 文件夹。"},
      {"", "Workspace 文件夹无法访问：" + errno_text(ENOENT)},
      {t.at("gone"), "Workspace 文件夹无法访问：" + errno_text(ENOENT)},
      {t.at("a.pdf"), "Workspace 路径不是文件夹。"},
  };
  for (const Case& c : cases) {
    ws.rootPath = c.rootPath;
    Result<std::string> r = check_workspace_folder(ws);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
}

// A dangling link is reported like a vanished file. A link to a file inside gets its own symlink
// refusal. A folder, a FIFO, a link out and a path outside all share one message.
TEST(CheckSourceFile, AcceptsOnlyARegularFileInside) {
  Tree t;
  EXPECT_TRUE(check_source_file(t.root, t.at("a.pdf")).ok());
  EXPECT_TRUE(check_source_file(t.root, t.at("sub/b.pdf")).ok());

  const std::string outside = "源文件不在 Workspace 内或不是普通文件。";
  expect_refusals(check_source_file, t.root, {
      {t.at("vanished.pdf"), "源文件不存在，请重新扫描。"},
      {t.at("dangling.pdf"), "源文件不存在，请重新扫描。"},
      {t.at("sub"), outside},
      {t.at("fifo.pdf"), outside},
      {t.at("link-out.pdf"), outside},
      {(t.dir.path() / "outside/o.pdf").string(), outside},
      {t.at("link-in.pdf"), "不允许整理符号链接。"},
  });
}

TEST(CheckTargetPath, AllowsMissingFoldersInsideAndNothingElse) {
  Tree t;
  // A path of exactly `bytes` bytes under the root, every component short enough.
  const auto path_of = [&t](std::size_t bytes) {
    std::string path = t.root;
    while (path.size() + 201 < bytes) path += "/" + std::string(200, 'd');
    return path + "/" + std::string(bytes - path.size() - 1, 'x');
  };
  // Relative on purpose: it is joined under the root, passes 4096 bytes before "x.pdf", and no
  // single component is over 200 bytes.
  std::string long_path;  // every component short enough, the whole path not
  while (long_path.size() < 4096) long_path += std::string(200, 'd') + "/";
  long_path += "x.pdf";
  // Accepted targets include missing folders, a path through a link that stays inside, a name
  // under an existing file, a 255-byte component and a 4095-byte path; a 256-byte component and a
  // 4096-byte path are refused below.
  for (const std::string& ok : {t.at("new.pdf"), t.at("x/y/new.pdf"), t.at("sub/new.pdf"), t.at("dir-in/new.pdf"),
                                t.at("a.pdf/under-a-file.pdf"), t.at(std::string(255, 'n')), path_of(4095)}) {
    Status s = check_target_path(t.root, ok);
    EXPECT_TRUE(s.ok()) << ok.size() << " bytes: " << s.message();
  }

  // Relative paths count as outside. "." and ".." components are refused even when they would
  // resolve inside. Reaching outside through dir-out and naming an outside folder directly get the
  // same message.
  expect_refusals(check_target_path, t.root, {
      {"ws/new.pdf", "目标路径不在 Workspace 内。"},
      {"", "目标路径不在 Workspace 内。"},
      {t.at("sub/../new.pdf"), "目标目录无效。"},
      {t.at("./new.pdf"), "目标目录无效。"},
      {t.at("dir-out/new.pdf"), "目标目录通过链接指向 Workspace 外。"},
      {t.at("dir-out/deeper/new.pdf"), "目标目录通过链接指向 Workspace 外。"},
      {(t.dir.path() / "outside/new.pdf").string(), "目标目录通过链接指向 Workspace 外。"},
      {t.at(std::string(256, 'n') + "/new.pdf"), "目标目录无效。"},
      {t.at(long_path), "目标目录无效。"},
      {path_of(4096), "目标目录无效。"},
  });
}

// move_file works through an opened WorkspaceRoot. A target held by a file, a dangling link or an
// empty folder is refused and never replaced, and the source stays where it was after each
// refusal.
TEST(MoveFile, NeverReplacesAndLeavesBothPathsAlone) {
  Tree t;
  Result<WorkspaceRoot> root = open_workspace_root(t.root);
  ASSERT_TRUE(root.ok()) << root.message();
  const auto move_file = [&root](const std::string& from, const std::string& to) {
    return quorvane::move_file(*root, from, to);
  };
  const std::string source = t.at("a.pdf");
  fs::create_directory(t.at("empty-folder"));
  for (const std::string& taken : {t.at("sub/b.pdf"), t.at("dangling.pdf"), t.at("empty-folder")}) {
    Status s = move_file(source, taken);
    ASSERT_FALSE(s.ok()) << taken;
    EXPECT_EQ(s.message(), "目标路径已被占用。");
    EXPECT_EQ(read_file(source), "a");
  }
  EXPECT_EQ(read_file(t.at("sub/b.pdf")), "b");
  EXPECT_TRUE(fs::is_symlink(t.at("dangling.pdf")));
  EXPECT_TRUE(fs::is_empty(t.at("empty-folder")));

  // A missing parent folder is not created, so the move fails with ENOENT.
  Status missing_folder = move_file(source, t.at("no-folder/a.pdf"));
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_EQ(missing_folder.message(), "文件移动失败：" + errno_text(ENOENT));
  EXPECT_EQ(read_file(source), "a");

  ASSERT_TRUE(move_file(source, t.at("sub/moved.pdf")).ok());
  EXPECT_FALSE(path_exists(source));
  EXPECT_EQ(read_file(t.at("sub/moved.pdf")), "a");
}

// path_exists sees only exact entries, and a dangling link counts. path_occupied is also true when
// a path differs from an existing one only in ASCII case in any component, e.g. SUB/b.pdf for
// sub/b.pdf. It is not true when only the folder matches and the leaf is free (SUB/new.pdf), and
// non-ASCII case (é against É) does not count.
TEST(PathOccupancy, ExactEntriesAndAsciiCaseSiblings) {
  Tree t;
  t.dir.write("ws/Report.PDF", "r");
  t.dir.write("ws/É.pdf", "e");
  struct Case {
    std::string path;
    bool exists;
    bool occupied;
  } cases[] = {
      {t.at("a.pdf"), true, true},
      {t.at("dangling.pdf"), true, true},
      {t.at("sub"), true, true},
      {t.at("A.pdf"), false, true},
      {t.at("report.pdf"), false, true},
      {t.at("DANGLING.pdf"), false, true},
      {t.at("SUB/b.pdf"), false, true},
      {t.at("Sub/B.PDF"), false, true},
      {t.at("SUB/new.pdf"), false, false},
      {t.at("é.pdf"), false, false},
      {t.at("free.pdf"), false, false},
      {t.at("no-folder/a.pdf"), false, false},
      {t.at("a.pdf/inside-a-file"), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_exists(c.path), c.exists) << c.path;
    EXPECT_EQ(path_occupied(c.path), c.occupied) << c.path;
  }
}

// same_path collapses repeated and trailing slashes, but same_path_ignoring_case does not ("/ws/a"
// vs "/ws//a"). path_inside compares whole components, so /wsx is not inside /ws, and a path is
// inside itself. parent_path gives "" for "/" and for a name without a slash.
TEST(PathRules, ComponentsAndCaseAsTheIndexComparesThem) {
  EXPECT_TRUE(same_path_ignoring_case("/ws/REPORT.PDF", "/ws/report.pdf"));
  EXPECT_FALSE(same_path_ignoring_case("/ws/É.pdf", "/ws/é.pdf"));
  EXPECT_FALSE(same_path_ignoring_case("/ws/a", "/ws//a"));

  EXPECT_TRUE(same_path("/ws//a/", "/ws/a"));
  EXPECT_FALSE(same_path("/ws/a", "/ws/A"));
  EXPECT_FALSE(same_path("/ws/a", "ws/a"));
  EXPECT_TRUE(path_inside("/ws", "/ws"));
  EXPECT_TRUE(path_inside("/ws", "/ws/a/b"));
  EXPECT_FALSE(path_inside("/ws", "/wsx/a"));
  EXPECT_FALSE(path_inside("/ws/a", "/ws"));

  EXPECT_EQ(parent_path("/ws/a/b.pdf"), "/ws/a");
  EXPECT_EQ(parent_path("/b.pdf"), "/");
  EXPECT_EQ(parent_path("/"), "");
  EXPECT_EQ(parent_path("b.pdf"), "");
  EXPECT_EQ(last_component("/ws/a/b.pdf/"), "b.pdf");
}

}  // namespace
}  // namespace quorvane
