/*
 * Tests the long-running commands (scan, analysis, execute, undo) through the command fixture,
 * which calls commands by name with JSON text and checks the reply body, the sink's progress
 * payloads, files on disk and the shared state. A Gate-built application handle stops a job inside
 * its first progress event, so other commands can be sent while that job is mid-run. Some tests
 * call start_worker and run_inline directly with bodies that throw. These check the one-line fault
 * answer and that locks the body took stay unusable afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_task.h"
#include "commands/command_fixture.h"
#include "database/queries.h"
#include "records/json.h"

namespace quorvane {
namespace {

using nlohmann::json;
using testing::CommandFixture;

// Answer that scan and analyze get while a scan holds the job; undo and execute get kTaskBusy
// instead.
constexpr const char* kScanBusy = "已有扫描或分析任务正在运行。";
constexpr const char* kTaskBusy = "已有任务正在运行。";

// Each test gets one workspace bound to its own temporary folder.
class LongRunningTest : public CommandFixture {
 protected:
  LongRunningTest() {
    auto guard = store.lock();
    // The store guard is dropped when the constructor ends, so later commands can take the store
    // lock themselves.
    workspace_id = insert_workspace(guard.db(), "W", folder.path().string(), false)->id;
    // The id is spliced in as text, so an id "abc" gives {"workspaceId":"abc"}.
    workspace_args = R"({"workspaceId":")" + workspace_id + "\"}";
  }

  // file_ids is raw JSON text, so callers pass "null", "[]" or a quoted array; "[]" gives
  // {"workspaceId":"…","fileIds":[]}.
  std::string analyze_args(const std::string& file_ids) {
    return R"({"workspaceId":")" + workspace_id + R"(","fileIds":)" + file_ids + "}";
  }

  // An application handle whose first event waits until `release` is set, with `entered` set
  // once it waits: a job held in the middle of its run.
  struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    // Shared so the job thread can wait on it through the handle's copy of the gate; get_future is
    // called once, when the gate is built.
    std::shared_future<void> released = release.get_future().share();
    // Only the event that flips this from true goes through entered and release; every later event
    // returns at once, so the job runs on after release.
    std::atomic<bool> first{true};
  };
  // The gate is captured by shared_ptr, so it lives as long as any copy of the handle the job
  // keeps.
  static AppHandle gated(const std::shared_ptr<Gate>& gate) {
    return AppHandle{[gate](const std::string&, const std::string&) {
      if (!gate->first.exchange(false)) return;
      // Reached once, because of the exchange above; a second set_value on the same promise would
      // throw.
      gate->entered.set_value();
      // Blocks the job's own thread inside its run until the test sets release.
      gate->released.wait();
    }};
  }

  // The file list holds one file, and a preview of it answers with its one conflict.
  void expect_one_indexed_file_unanalysed() {
    // Called while a scan is held and after a scan is cancelled; in both cases one file is indexed
    // and has no analysis.
    const json listed = json::parse(ok_body("list_files", workspace_args));
    // A failed ASSERT here returns only from this helper; the calling test still runs on.
    ASSERT_EQ(listed.size(), 1u);
    const std::string file_id = listed[0]["id"];
    const json preview = json::parse(ok_body("preview_transaction", R"({"workspaceId":")" + workspace_id +
                                                                        R"(","fileIds":[")" + file_id +
                                                                        R"("],"moveFiles":false})"));
    EXPECT_EQ(preview["conflictCount"], 1);
  }

  // Declared before workspace_id, so the folder exists when the constructor reads its path.
  testing::TempDir folder;
  std::string workspace_id;
  std::string workspace_args;
};

// Checks a fault answer without knowing its task number, e.g. prefix "P:", tail " faulted", body
// "P:task 17 faulted": head "P:task ", number "17", true.
bool is_fault_answer(const std::string& body, const std::string& prefix, const std::string& tail) {
  // prefix + "task " + number + tail
  const std::string head = prefix + "task ";
  // rfind at position 0 is a starts-with test; the size check stops head and tail from overlapping
  // in a short body, which would make the substr length below wrap.
  if (body.rfind(head, 0) != 0 || body.size() < head.size() + tail.size()) return false;
  if (body.compare(body.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string number = body.substr(head.size(), body.size() - head.size() - tail.size());
  // An empty or non-digit middle fails, so "P:task  faulted" is rejected.
  return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(LongRunningTest, ScanAndAnalysisAnswerTheirResultRecords) {
  folder.write("alpha.txt", "Alpha plan");
  folder.write("beta.txt", "Beta plan");
  // handled means the dispatcher accepted the command; the reply comes later through get().
  testing::PendingCall scan = start("scan_directory", workspace_args, sink.handle());
  EXPECT_TRUE(scan.handled);
  CommandReply scanned = scan.get();
  ASSERT_TRUE(scanned.ok) << scanned.body;
  std::vector<FileRecord> files;
  {
    auto guard = store.lock();
    files = *load_workspace_files(guard.db(), workspace_id);
  }
  // The expected body is rebuilt from the stored rows, so the reply's file order must match
  // load_workspace_files.
  EXPECT_EQ(scanned.body, to_json(serialize_scan_result, ScanResult{2, files, {}}));
  // One progress payload per scanned file.
  EXPECT_EQ(sink.payloads().size(), 2u);

  // A missing fileIds and a null one both mean every file of the workspace.
  EXPECT_EQ(json::parse(ok_body("analyze_files", workspace_args))["analyzed"], 2);
  EXPECT_EQ(json::parse(ok_body("analyze_files", analyze_args("null")))["analyzed"], 2);
  // Only the named file is analysed, yet the reply lists both files of the workspace.
  const json one = json::parse(ok_body("analyze_files", analyze_args(R"([")" + files[1].id + "\"]")));
  EXPECT_EQ(one["analyzed"], 1);
  EXPECT_EQ(one["files"].size(), 2u);

  // An empty array is refused; it does not fall back to all files.
  CommandReply empty = call("analyze_files", analyze_args("[]"));
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.body, "当前没有可分析的文件。");
  CommandReply foreign = call("analyze_files", analyze_args(R"(["not-a-file"])"));
  EXPECT_EQ(foreign.body, "所选文件不属于当前 Workspace。");
}

TEST_F(LongRunningTest, AJobsMessageReachesThePageUnchanged) {
  std::string bare;
  {
    auto guard = store.lock();
    // A workspace with no folder (nullopt) can't be scanned.
    bare = insert_workspace(guard.db(), "No folder", std::nullopt, false)->id;
  }
  CommandReply r = call("scan_directory", R"({"workspaceId":")" + bare + "\"}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "请先选择 Workspace 文件夹。");
  EXPECT_EQ(call("analyze_files", R"({"workspaceId":"nope"})").body, "Workspace 不存在。");
}

TEST_F(LongRunningTest, TwoJobsStartedTogetherBothStartAndTheLoserIsRefusedAtOnce) {
  folder.write("a.txt", "a");
  folder.write("b.txt", "b");
  auto gate = std::make_shared<Gate>();
  testing::PendingCall first = start("scan_directory", workspace_args, gated(gate));
  // Ready means the scan sits inside its first progress event, still holding the job lock.
  ASSERT_EQ(gate->entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  // The first scan is held inside its run; these are answered without waiting for it.
  EXPECT_EQ(call("scan_directory", workspace_args).body, kScanBusy);
  // Analyze is refused with the scan's busy answer, not the general one.
  EXPECT_EQ(call("analyze_files", workspace_args).body, kScanBusy);
  EXPECT_EQ(call("undo_last_transaction", workspace_args).body, kTaskBusy);
  // Made-up workspace and preview ids still get the busy answer, so the job check comes before any
  // lookup.
  EXPECT_EQ(call("execute_transaction", R"({"workspaceId":"w","previewId":"p"})").body, kTaskBusy);
  // The synchronous commands go on being served meanwhile.
  expect_one_indexed_file_unanalysed();

  gate->release.set_value();
  CommandReply r = first.get();
  ASSERT_TRUE(r.ok) << r.body;
  // The held listing saw one file; after release the scan finishes both.
  EXPECT_EQ(json::parse(r.body)["scanned"], 2);
}

TEST_F(LongRunningTest, ExecuteAndUndoAnswerTheirTransactionResults) {
  folder.write("notes.txt", "Quarterly plan\nbody");
  const json files = json::parse(ok_body("scan_directory", workspace_args))["files"];
  ASSERT_EQ(files.size(), 1u);
  const std::string file_id = files[0]["id"];
  const json analysed = json::parse(ok_body("analyze_files", workspace_args))["files"][0];
  const std::string suggested = analysed["analysis"]["suggestedName"];
  // The name must differ from the current one so the preview holds a rename.
  ASSERT_NE(suggested, "notes.txt");
  const json preview = json::parse(ok_body("preview_transaction", R"({"workspaceId":")" + workspace_id +
                                                                      R"(","fileIds":[")" + file_id +
                                                                      R"("],"moveFiles":false})"));
  ASSERT_EQ(preview["renameCount"], 1) << preview.dump();

  // A cancel is not read by an execute: it stays set for the next scan to clear.
  ok_body("cancel_job", "{}");
  // Built by splicing, as in the fixture: {"workspaceId":"…","previewId":"…"}.
  const std::string preview_args = R"({"workspaceId":")" + workspace_id + R"(","previewId":")" +
                                   preview["previewId"].get<std::string>() + "\"}";
  const json applied = json::parse(ok_body("execute_transaction", preview_args));
  EXPECT_EQ(applied["status"], "applied");
  EXPECT_EQ(applied["message"], "整理完成，已更改 1 个文件。");
  EXPECT_TRUE(std::filesystem::exists(folder.path() / suggested));
  // Execute neither reads nor clears the cancel flag set above.
  EXPECT_TRUE(store.state->cancelFlag.load());
  // The preview is used up by the first execute.
  EXPECT_EQ(call("execute_transaction", preview_args).body, "预览已失效，请重新生成预览。");

  const json undone = json::parse(ok_body("undo_last_transaction", workspace_args));
  // Undo answers with the same transaction record, now marked undone.
  EXPECT_EQ(undone["id"], applied["id"]);
  EXPECT_EQ(undone["status"], "undone");
  EXPECT_EQ(undone["items"][0]["kind"], "UNDO");
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "notes.txt"));
  EXPECT_EQ(call("undo_last_transaction", workspace_args).body, "没有可撤销的整理记录。");
  // No command in this test put a payload into the sink.
  EXPECT_TRUE(sink.payloads().empty());
}

TEST_F(LongRunningTest, CancelWhileIdleIsClearedByTheNextScan) {
  folder.write("a.txt", "a");
  // A cancel with no job running still answers true and sets the flag.
  EXPECT_EQ(ok_body("cancel_job", "{}"), "true");
  EXPECT_TRUE(store.state->cancelFlag.load());
  EXPECT_EQ(json::parse(ok_body("scan_directory", workspace_args))["scanned"], 1);
  // The scan cleared the flag before running, so it indexed the file and did not stop.
  EXPECT_FALSE(store.state->cancelFlag.load());
}

TEST_F(LongRunningTest, CancelDuringAScanOfALargeTreeStopsIt) {
  // 300 files in 10 folders, so the scan is still running when the cancel arrives.
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 30; ++f) folder.write("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "x");
  }
  // The page's cancel arrives right after the first file's progress event.
  auto state = store.state;
  std::atomic<bool> cancelled{false};
  // The handle sends cancel_job itself from inside the first progress event; the exchange makes it
  // send once, and the empty responder drops its answer.
  AppHandle app{[state, &cancelled](const std::string&, const std::string&) {
    if (cancelled.exchange(true)) return;
    dispatch_command(state, {}, "cancel_job", "{}", [](CommandReply) {});
  }};
  CommandReply r = call("scan_directory", workspace_args, app);
  EXPECT_FALSE(r.ok);
  // The cancelled scan fails and reports how many files it indexed: one.
  EXPECT_EQ(r.body, "扫描已取消；已索引 1 个文件。");
  expect_one_indexed_file_unanalysed();
}

TEST_F(LongRunningTest, AJobThatFaultsIsAnsweredAndLeavesItsLocksPoisoned) {
  auto state = store.state;
  std::promise<CommandReply> answer;
  start_worker(
      "扫描任务失败：",
      [state]() -> CommandReply {
        // The body takes the job lock and the database lock and throws with both held; the test
        // then checks that both stay unusable.
        std::optional<JobGuard> job = state->jobLock.try_lock();
        Result<StoreGuard> db = lock_database(*state);
        throw std::runtime_error("index out of range");
      },
      [&answer](CommandReply r) { answer.set_value(std::move(r)); });
  CommandReply r = answer.get_future().get();
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(is_fault_answer(r.body, "扫描任务失败：", " faulted with message \"index out of range\"")) << r.body;

  // Job commands now see the job as still running.
  EXPECT_EQ(call("scan_directory", workspace_args).body, kScanBusy);
  EXPECT_EQ(call("analyze_files", workspace_args).body, kScanBusy);
  EXPECT_EQ(call("undo_last_transaction", workspace_args).body, kTaskBusy);
  // Commands that need the store are refused with the unavailable-store answer.
  EXPECT_EQ(call("list_workspaces", "{}").body, "本地数据库暂时不可用。");
  EXPECT_EQ(call("create_workspace", R"({"name":"W"})").body, "本地数据库暂时不可用。");
}

TEST_F(LongRunningTest, AFaultIsDescribedOnOneLine) {
  struct Case {
    // Each job throws; tail is the expected end of the answer after the task number.
    std::function<CommandReply()> job;
    std::string tail;
  } cases[] = {
      // A fault without a text is described without one.
      {[]() -> CommandReply { throw 42; }, " faulted"},
      // A text that breaks lines or holds quotes is quoted with escapes, so the answer stays one line.
      {[]() -> CommandReply { throw std::runtime_error("路径\n\"a\"\tb"); },
       R"( faulted with message "路径\n\"a\"\tb")"},
  };
  for (const Case& c : cases) {
    // A fresh promise per case, since a promise can be set only once.
    std::promise<CommandReply> answer;
    start_worker("撤销任务失败：", c.job, [&answer](CommandReply r) { answer.set_value(std::move(r)); });
    const std::string body = answer.get_future().get().body;
    EXPECT_TRUE(is_fault_answer(body, "撤销任务失败：", c.tail)) << body;
  }
}

TEST_F(LongRunningTest, ASynchronousBodyThatThrowsIsAnsweredOnceAndPoisonsTheStore) {
  auto state = store.state;
  // The body takes the database lock, then throws inside the inline run.
  CommandReply r = run_inline("list_files", [state]() -> CommandReply {
    Result<StoreGuard> db = lock_database(*state);
    throw std::logic_error("broken row");
  });
  EXPECT_FALSE(r.ok);
  // An inline fault names the command and has no task number.
  EXPECT_EQ(r.body, "command list_files faulted with message \"broken row\"");
  // The store lock stays poisoned after the throw.
  EXPECT_EQ(call("list_files", workspace_args).body, "本地数据库暂时不可用。");
}

TEST_F(LongRunningTest, AResponderThatThrowsTakesNothingDown) {
  folder.write("a.txt", "a");
  // A responder that throws doesn't change the accepted result, true.
  EXPECT_TRUE(dispatch_command(store.state, {}, "list_workspaces", "{}",
                               [](CommandReply) { throw std::runtime_error("page gone"); }));
  // An unknown command name returns false.
  EXPECT_FALSE(dispatch_command(store.state, {}, "nope", "{}", [](CommandReply) { throw 1; }));
  // A null responder is accepted for cancel_job.
  EXPECT_TRUE(dispatch_command(store.state, {}, "cancel_job", "{}", nullptr));

  // Held by shared_ptr because the worker thread calls the responder, which keeps its own copy.
  auto answered = std::make_shared<std::promise<CommandReply>>();
  EXPECT_TRUE(dispatch_command(store.state, {}, "scan_directory", workspace_args, [answered](CommandReply r) {
    answered->set_value(std::move(r));
    throw std::runtime_error("page gone");
  }));
  CommandReply r = answered->get_future().get();
  // The answer was set before the responder threw, so the scan's own result arrives intact.
  EXPECT_TRUE(r.ok) << r.body;
  // The worker's fault-free end left the locks usable.
  EXPECT_EQ(json::parse(ok_body("scan_directory", workspace_args))["scanned"], 1);
}

}  // namespace
}  // namespace quorvane
