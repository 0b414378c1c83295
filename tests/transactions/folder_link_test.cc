// A folder of the workspace swapped for a link to a folder outside it, after the checks and before
// the step that changes the disk: the step fails, nothing ever lands outside, and the undo puts
// everything back once the folder is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "journal_fixture.h"
#include "platform/errno_text.h"
#include "platform/move_seams.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {
namespace {

using testing::JournalFixture;
using testing::Plan;
using testing::read_file;
using testing::tree;
using testing::WithoutOpenat2;

// Swaps the entries at `a` and `b` (a folder and a link) in one step.
bool exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// A workspace whose folder `出口` is a link to a folder outside it, watched for anything that
// appears there.
struct LinkWorld {
  LinkWorld() : outside((fx.dir.path() / "outside").string()), exit_link(fx.at("出口")) {
    std::filesystem::create_directories(outside);
    std::filesystem::create_symlink(outside, exit_link);
    watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(::inotify_add_watch(watch, outside.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~LinkWorld() { ::close(watch); }

  // True when nothing was ever created in or moved into the outside folder.
  bool outside_never_touched() const {
    char events[4096];
    return ::read(watch, events, sizeof events) < 0 && errno == EAGAIN && std::filesystem::is_empty(outside);
  }
  // Puts the folder `name` in the link's place and the link in the folder's, or back again.
  void swap(const std::string& name) { ASSERT_TRUE(exchange(fx.at(name), exit_link)) << name; }

  Result<TransactionResult> execute(const std::string& preview, const TransactionHooks& hooks = {}) {
    return fx.execute(preview, hooks);
  }
  Result<TransactionResult> undo(const TransactionHooks& hooks = {}) { return fx.undo(hooks); }

  JournalFixture fx;
  std::string outside;
  std::string exit_link;
  int watch = -1;
};

const std::string kLinkMet = "文件移动失败：" + errno_text(ELOOP);

// The answer's message, or the failure's.
std::string text_of(const Result<TransactionResult>& r) { return r.ok() ? r->message : r.message(); }

// One swap at a chosen instant, in both forms of opening folders.
TEST(FolderSwappedForALink, TheStepFailsAndNothingLeaves) {
  struct Case {
    const char* name;
    // Sets up the world and answers the preview; `hooks` swaps the folder at its instant.
    std::function<std::string(LinkWorld&, TransactionHooks& hooks)> arrange;
    std::string message;
    const char* swapped;  // the folder swapped, put back after the run
    std::string undo_message;
  };
  const std::vector<Case> cases = {
      {"the target folder, right before the move",
       [](LinkWorld& w, TransactionHooks& hooks) {
         std::filesystem::create_directories(w.fx.at("目标"));
         w.fx.add_file("a.pdf", "A", "a2.pdf");
         hooks.before_move = [&w](const std::string&, const std::string&) { w.swap("目标"); };
         return w.fx.store_preview({{"a.pdf", "目标", "a2.pdf"}});
       },
       "整理失败，已恢复先前更改。原因：" + kLinkMet, "目标", "没有可撤销的整理记录。"},
      {"the parent of a folder to create, right before it is created",
       [](LinkWorld& w, TransactionHooks& hooks) {
         std::filesystem::create_directories(w.fx.at("目标"));
         w.fx.add_file("a.pdf", "A", "a2.pdf");
         hooks.after_step = [&w](std::string_view what) {
           if (what == "folder row") w.swap("目标");
         };
         return w.fx.store_preview({{"a.pdf", "目标/新", "a2.pdf"}});
       },
       "整理失败，已恢复先前更改。原因：" + kLinkMet, "目标", "没有可撤销的整理记录。"},
      {"the source folder, right before a move back into it",
       [](LinkWorld& w, TransactionHooks& hooks) {
         w.fx.add_file("源/a.pdf", "A", "a2.pdf");
         w.fx.add_file("源/b.pdf", "B", "b2.pdf");
         w.fx.dir.write("ws/障碍", "a regular file where a folder is expected");
         hooks.before_move = [&w](const std::string&, const std::string& to) {
           if (to == w.fx.at("源/a.pdf")) w.swap("源");
         };
         return w.fx.store_preview({{"源/a.pdf", "归档", "a2.pdf"}, {"源/b.pdf", "障碍", "b2.pdf"}});
       },
       "整理未完成，部分文件无法自动回滚。请使用撤销处理。原因：文件移动失败：" + errno_text(ENOTDIR), "源",
       "已撤销 1 个文件操作。"},
  };
  for (bool walk : {false, true}) {
    WithoutOpenat2 seam(walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (walk ? ", by the walk" : ", by openat2"));
      LinkWorld w;
      TransactionHooks hooks;
      const std::string preview = c.arrange(w, hooks);
      const std::set<std::string> before = tree(w.fx.root);
      EXPECT_EQ(w.execute(preview, hooks).message(), c.message);
      EXPECT_TRUE(w.outside_never_touched());
      w.swap(c.swapped);
      EXPECT_EQ(text_of(w.undo()), c.undo_message);
      EXPECT_EQ(tree(w.fx.root), before);
      EXPECT_TRUE(w.outside_never_touched());
    }
  }
}

TEST(FolderSwappedForALink, AnUndoMovingBackIntoItIsInterruptedAndFinishesLater) {
  for (bool walk : {false, true}) {
    WithoutOpenat2 seam(walk);
    SCOPED_TRACE(walk ? "by the walk" : "by openat2");
    LinkWorld w;
    w.fx.add_file("源/a.pdf", "A", "a2.pdf");
    const std::set<std::string> before = tree(w.fx.root);
    ASSERT_TRUE(w.execute(w.fx.store_preview({{"源/a.pdf", "归档", "a2.pdf"}})).ok());
    TransactionHooks hooks;
    hooks.before_move = [&w](const std::string&, const std::string&) { w.swap("源"); };
    EXPECT_EQ(w.undo(hooks).message(), "撤销中断，已恢复 0 个文件，可再次尝试。原因：" + kLinkMet);
    EXPECT_TRUE(w.outside_never_touched());
    w.swap("源");
    Result<TransactionResult> again = w.undo();
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again->message, "已撤销 1 个文件操作。");
    EXPECT_EQ(tree(w.fx.root), before);
    EXPECT_EQ(read_file(w.fx.at("源/a.pdf")), "A");
  }
}

// Swaps a folder and the link in a tight loop while it runs; paused, it puts the folder back.
class Swapper {
 public:
  Swapper(std::string folder, std::string link)
      : folder_(std::move(folder)), link_(std::move(link)), thread_([this] { loop(); }) {}
  ~Swapper() {
    pause();
    stop_ = true;
    thread_.join();
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // Starts swapping and returns once the loop is under way, so the step that follows races it.
  void resume() {
    if (running_) return;
    const long start = swaps_;
    running_ = true;
    while (swaps_ < start + 3) std::this_thread::yield();
  }
  void pause() {
    running_ = false;
    const std::lock_guard<std::mutex> held(swapping_);  // waits out a swap under way
    if (swapped_) swap_once();
  }
  long swaps() const { return swaps_; }

 private:
  void loop() {
    while (!stop_) {
      if (!running_) {
        std::this_thread::yield();
        continue;
      }
      const std::lock_guard<std::mutex> held(swapping_);
      if (running_) swap_once();
    }
  }
  void swap_once() {
    if (exchange(folder_, link_)) {
      swapped_ = !swapped_;
      ++swaps_;
    }
  }

  const std::string folder_, link_;
  std::atomic<bool> running_{false}, stop_{false};
  std::mutex swapping_;
  bool swapped_ = false;  // under swapping_
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

constexpr int kFiles = 1000;
constexpr int kSwapEvery = 10;  // moves; the others run undisturbed, so a run gets far

std::string content_of(int i) { return "bytes of " + std::to_string(i); }

// True when `text` is `pattern` with a decimal number in place of each "{}".
bool fits(std::string_view text, std::string_view pattern) {
  const std::size_t hole = pattern.find("{}");
  if (hole == std::string_view::npos) return text == pattern;
  if (text.substr(0, hole) != pattern.substr(0, hole)) return false;
  std::size_t digits = hole;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  return digits > hole && fits(text.substr(digits), pattern.substr(hole + 2));
}

bool fits_any(const std::string& text, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns) {
    if (fits(text, p)) return true;
  }
  return false;
}

struct SwapRun {
  const char* name;
  const char* swapped;  // the folder swapped with the link
  const char* from;     // the files' folder before ("" for the root)
  const char* to;       // their folder after, another one
  bool swap_while_executing;  // else while undoing
  bool walk;                  // folders opened by the walk one name at a time, else by openat2
};

class SwapRace : public ::testing::TestWithParam<SwapRun> {};

// While 1,000 files move, a tenth of the moves race a thread swapping the folder in a tight loop.
TEST_P(SwapRace, NothingLeavesAndTheUndoRestoresEverything) {
  const SwapRun run = GetParam();
  WithoutOpenat2 seam(run.walk);
  LinkWorld w;
  w.fx.exec("PRAGMA synchronous=OFF");  // durability is not what this test looks at
  std::filesystem::create_directories(w.fx.at(run.swapped));
  const std::string from_folder = std::string(run.from).empty() ? "" : std::string(run.from) + "/";
  std::vector<Plan> plans;
  w.fx.exec("BEGIN");
  for (int i = 0; i < kFiles; ++i) {
    const std::string from = from_folder + "f" + std::to_string(i) + ".pdf";
    w.fx.add_file(from, content_of(i), "n" + std::to_string(i) + ".pdf", run.to);
    plans.push_back({from, run.to, "n" + std::to_string(i) + ".pdf"});
  }
  const std::string preview = w.fx.store_preview(plans);
  w.fx.exec("COMMIT");
  const std::set<std::string> before = tree(w.fx.root);

  Swapper swapper(w.fx.at(run.swapped), w.exit_link);
  int moves = 0;
  TransactionHooks racing;
  racing.before_move = [&](const std::string&, const std::string&) {
    if (++moves % kSwapEvery == 0) swapper.resume();
  };
  racing.after_step = [&](std::string_view what) {
    if (what == "move" || what == "move back") swapper.pause();
  };

  const std::string reason = kLinkMet;  // a raced move met the link
  Result<TransactionResult> executed = w.execute(preview, run.swap_while_executing ? racing : TransactionHooks{});
  swapper.pause();
  if (run.swap_while_executing) {
    const std::string text = text_of(executed);
    EXPECT_TRUE(fits_any(text, {"整理完成，已更改 1000 个文件。", "整理失败，已恢复先前更改。原因：" + reason,
                                "整理未完成，部分文件无法自动回滚。请使用撤销处理。原因：" + reason}))
        << text;
  } else {
    ASSERT_TRUE(executed.ok()) << executed.message();
    Result<TransactionResult> undone = w.undo(racing);
    swapper.pause();
    const std::string text = text_of(undone);
    EXPECT_TRUE(fits_any(text, {"已撤销 1000 个文件操作。", "撤销中断，已恢复 {} 个文件，可再次尝试。原因：" + reason}))
        << text;
  }
  EXPECT_GT(swapper.swaps(), 0);
  EXPECT_TRUE(w.outside_never_touched());

  // Undisturbed, the undo finishes whatever is left, once.
  Result<TransactionResult> rest = w.undo();
  if (!rest.ok()) {
    EXPECT_EQ(rest.message(), "没有可撤销的整理记录。");
  }
  EXPECT_EQ(w.undo().message(), "没有可撤销的整理记录。");
  EXPECT_EQ(tree(w.fx.root), before);
  for (int i = 0; i < kFiles; ++i) {
    const std::string from = from_folder + "f" + std::to_string(i) + ".pdf";
    ASSERT_EQ(read_file(w.fx.at(from)), content_of(i)) << from;
  }
  EXPECT_TRUE(w.outside_never_touched());
}

INSTANTIATE_TEST_SUITE_P(Runs, SwapRace,
                         ::testing::Values(SwapRun{"target_while_executing", "目标", "", "目标", true, false},
                                           SwapRun{"target_while_undoing", "目标", "", "目标", false, false},
                                           SwapRun{"source_while_executing", "源", "源", "归档", true, false},
                                           SwapRun{"source_while_undoing", "源", "源", "归档", false, false},
                                           SwapRun{"target_while_executing_by_walk", "目标", "", "目标", true, true},
                                           SwapRun{"source_while_undoing_by_walk", "源", "源", "归档", false, true}),
                         [](const ::testing::TestParamInfo<SwapRun>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvane
