// Another program saves at a move's target name (a new file renamed over it) right after the move
// has given the file that name: that program's file stays under its name, and the document is not
// lost with the name it had just been given.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "journal_fixture.h"
#include "platform/move_seams.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

using testing::JournalFixture;
using testing::read_file;
using testing::tree;

// Writes `bytes` to a new file in `dir` and renames it over `name`, as a program's safe save does.
void save_over(int dir, const std::string& name, const std::string& bytes) {
  const int fd = ::openat(dir, ".their-save", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ASSERT_EQ(::renameat(dir, ".their-save", dir, name.c_str()), 0);
}

// Within one disk the document had lost its last name to that save: it is written back at its old
// name. Moved as a copy, only the copy had the name, and the source never left. Either way the run
// rolls back with the refusal, the other program's file at the target as it saved it.
TEST(TargetTakenRightAfterTheRename, TheOtherProgramsFileStaysAndTheDocumentIsBack) {
  for (bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "moved as a copy" : "renamed within one disk");
    JournalFixture fx;
    std::optional<testing::AcrossFileSystems> across;
    if (copied) across.emplace();
    fx.add_file("a.pdf", "the document", "b.pdf");
    const std::string preview = fx.store_preview({{"a.pdf", "新", "b.pdf"}});
    bool saved = false;
    const testing::AfterRename saver([&](int dir, const std::string& name) {
      if (name != "b.pdf" || saved) return;
      saved = true;
      save_over(dir, name, "another program's save");
    });
    const Result<TransactionResult> r = [&] {
      auto guard = fx.lock();
      return execute_preview(guard.db(), fx.workspace_id, preview);
    }();
    EXPECT_TRUE(saved);
    EXPECT_EQ(r.message(), "整理失败，已恢复先前更改。原因：文件移动失败：文件在移动时被替换");
    EXPECT_EQ(read_file(fx.at("新/b.pdf")), "another program's save");
    EXPECT_EQ(read_file(fx.at("a.pdf")), "the document");
    EXPECT_EQ(tree(fx.root), (std::set<std::string>{"a.pdf", "新/", "新/b.pdf"}));
    EXPECT_EQ(fx.file(fx.ids["a.pdf"]).path, fx.at("a.pdf"));
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM transaction_entries"), "0");
  }
}

}  // namespace
}  // namespace quorvane
