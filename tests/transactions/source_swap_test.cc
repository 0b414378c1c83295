// Another process puts a link to a file outside the workspace, a FIFO or a folder at a source name
// after the checks, right before the move opens the source or between the opening and the rename:
// the step fails, that entry stays at (or is moved back to) the source name, the run is rolled
// back or the undo interrupted, and the file and the outside file are as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "journal_fixture.h"
#include "platform/errno_text.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::exists_no_follow;
using testing::JournalFixture;
using testing::read_file;
using testing::tree;

struct Intruder {
  const char* name;
  std::function<void(const std::string& at, const std::string& outside_file)> make;
  int refused;  // the errno when it is there before the move opens the source
  fs::file_type type;
};

TEST(SourceSwapped, TheStepFailsAndTheEntryStaysAtTheSourceName) {
  const std::vector<Intruder> intruders = {
      {"a link to a file outside",
       [](const std::string& at, const std::string& outside) { fs::create_symlink(outside, at); }, ELOOP,
       fs::file_type::symlink},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL,
       fs::file_type::fifo},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); }, EISDIR,
       fs::file_type::directory},
  };
  for (const Intruder& in : intruders) {
    for (bool after_opening : {false, true}) {
      for (bool undoing : {false, true}) {
        SCOPED_TRACE(std::string(in.name) + (after_opening ? ", after the opening" : ", before the opening") +
                     (undoing ? ", undoing" : ", executing"));
        JournalFixture fx;
        testing::TempDir outside;
        const std::string outside_file = outside.write("outside.pdf", "outside bytes").string();
        const std::string aside = (outside.path() / "aside.pdf").string();  // where the file is put
        fx.add_file("a.pdf", "A", "a2.pdf");
        fx.add_file("b.pdf", "B", "b2.pdf");
        const std::set<std::string> before = tree(fx.root);
        const std::string preview = fx.store_preview({{"a.pdf", "归档", "a2.pdf"}, {"b.pdf", "归档", "b2.pdf"}});
        if (undoing) {
          auto guard = fx.lock();
          ASSERT_TRUE(execute_preview(guard.db(), fx.workspace_id, preview).ok());
        }
        // Executing, the second move meets the intruder, so the first is rolled back; undoing,
        // the first move back (the newest item first) does.
        const std::string source = undoing ? fx.at("归档/b2.pdf") : fx.at("b.pdf");
        const std::string target = undoing ? fx.at("b.pdf") : fx.at("归档/b2.pdf");
        const auto swap_in = [&] {
          fs::rename(source, aside);
          in.make(source, outside_file);
        };
        bool armed = false;
        TransactionHooks hooks;
        hooks.before_move = [&](const std::string& from, const std::string&) {
          if (from != source) return;
          if (after_opening) {
            armed = true;
          } else {
            swap_in();
          }
        };
        hooks.after_step = [&](std::string_view what) {
          if (!armed || what != "source opened") return;
          armed = false;
          swap_in();
        };

        const std::string cause =
            "文件移动失败：" + (after_opening ? std::string("文件在移动时被替换") : errno_text(in.refused));
        {
          auto guard = fx.lock();
          if (undoing) {
            EXPECT_EQ(undo_transaction(guard.db(), fx.workspace_id, hooks).message(),
                      "撤销中断，已恢复 0 个文件，可再次尝试。原因：" + cause);
          } else {
            EXPECT_EQ(execute_preview(guard.db(), fx.workspace_id, preview, hooks).message(),
                      "整理失败，已恢复先前更改。原因：" + cause);
          }
        }
        // The other file is where the run left it: rolled back, or not yet reached by the undo.
        EXPECT_EQ(read_file(undoing ? fx.at("归档/a2.pdf") : fx.at("a.pdf")), "A");
        EXPECT_EQ(fx.scalar("SELECT status FROM transactions"), undoing ? "interrupted" : "rolled_back");
        EXPECT_EQ(fs::symlink_status(source).type(), in.type);
        EXPECT_FALSE(exists_no_follow(target));
        EXPECT_EQ(read_file(aside), "B");
        EXPECT_EQ(read_file(outside_file), "outside bytes");
        EXPECT_EQ(tree(outside.path().string()), (std::set<std::string>{"outside.pdf", "aside.pdf"}));

        // The file put back, the undo finishes whatever is left.
        fs::remove(source);
        fs::rename(aside, source);
        auto guard = fx.lock();
        Result<TransactionResult> undone = undo_transaction(guard.db(), fx.workspace_id);
        if (undoing) {
          ASSERT_TRUE(undone.ok()) << undone.message();
          EXPECT_EQ(undone->message, "已撤销 2 个文件操作。");
        } else {
          EXPECT_EQ(undone.message(), "没有可撤销的整理记录。");
        }
        EXPECT_EQ(tree(fx.root), before);
        EXPECT_EQ(read_file(fx.at("b.pdf")), "B");
      }
    }
  }
}

}  // namespace
}  // namespace quorvane
