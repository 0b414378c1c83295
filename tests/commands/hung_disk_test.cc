// A stick whose driver stops answering while a source the program set aside on it waits to
// settle: the settling that reaches it hangs there, and every other command still answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/command_fixture.h"
#include "database/queries.h"
#include "database/sqlite.h"
#include "platform/file_move.h"
#include "support/fuse_disk.h"
#include "support/stopped_driver.h"
#include "support/temp_dir.h"
#include "transactions/settling.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DiskKind;
using testing::FuseDisk;

using testing::driver_of;
using testing::StoppedDriver;

// Keeps both workspace roots and the FUSE mount point inside one temporary folder.
class HungDisk : public testing::CommandFixture {
 protected:
  // How many entries of its own the journal still records.
  int entries() {
    auto guard = store.lock();
    Result<Statement> count = Statement::prepare(guard.db(), "SELECT count(*) FROM transaction_entries");
    // Answers -1 when the count cannot be prepared or stepped, so a failed read never equals the 0
    // the test waits for.
    if (!count.ok() || !*count->step()) return -1;
    return static_cast<int>(*count->column_int64(0));
  }

  testing::TempDir folder;
};

// A file is moved off a FUSE exFAT mount inside ws1, then that mount's driver is stopped and
// settling is started. While settling hangs, listing workspaces and scanning ws2 must each answer
// within a second. After the driver resumes, the journal must empty within about 20 seconds.
TEST_F(HungDisk, HoldsOnlyTheSettlingThatReachesItAndEveryOtherCommandAnswers) {
  const fs::path stuck = folder.path() / "ws1";
  const fs::path other = folder.path() / "ws2";
  fs::create_directories(stuck / "盘");
  FuseDisk disk(DiskKind::kExfat, folder.path().string(), (stuck / "盘").string());
  // Skipped where the FUSE disk cannot be mounted on this machine.
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  pretend_settling_time_over(false);
  folder.write("ws1/盘/report.txt", "Annual report\nleft on the stick");
  folder.write("ws2/plan.txt", "Quarterly plan\nat home");
  const auto workspace = [&](const char* name, const fs::path& root) {
    auto guard = store.lock();
    return insert_workspace(guard.db(), name, root.string(), false)->id;
  };
  const std::string stuck_id = workspace("W1", stuck);
  const std::string other_id = workspace("W2", other);
  const std::string stuck_args = json{{"workspaceId", stuck_id}}.dump();
  const json scanned = json::parse(ok_body("scan_directory", stuck_args));
  // Only report.txt lies under ws1, inside the mounted folder.
  ASSERT_EQ(scanned["scanned"], 1) << scanned.dump();
  ok_body("analyze_files", stuck_args);
  const std::string id = scanned["files"][0]["id"];
  // A new name and folder make the preview a move, which is what leaves a settling entry behind on
  // the stick.
  ok_body("update_analysis",
          json{{"fileId", id}, {"patch", {{"suggestedName", "报告.txt"}, {"suggestedFolder", "归档"}}}}.dump());
  const json preview = json::parse(ok_body(
      "preview_transaction", json{{"workspaceId", stuck_id}, {"fileIds", {id}}, {"moveFiles", true}}.dump()));
  ok_body("execute_transaction", json{{"workspaceId", stuck_id}, {"previewId", preview["previewId"]}}.dump());
  // Moved off the stick: its source waits there, due now.
  store.exec("UPDATE transaction_entries SET settle_after=0 WHERE kind='settling'");
  // The move must leave exactly one journal entry.
  ASSERT_EQ(entries(), 1);

  StoppedDriver driver(driver_of(disk.path()));
  ASSERT_TRUE(driver.stopped()) << "no driver process found for " << disk.path();
  // The call returns without waiting, so the test goes on while settling runs and reaches the
  // stopped disk.
  start_settling(store.state);
  // Time for the settling to reach the stick and hang there.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto answers_soon = [&](const char* command, const std::string& args) {
    testing::PendingCall pending = start(command, args);
    // Waits one second on the reply. A late reply counts as a failure, but the pending call is
    // still answered, and its get() below blocks until it arrives.
    const bool soon = pending.reply.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    EXPECT_TRUE(soon) << command << " did not answer while the stick hangs";
    return pending;
  };
  testing::PendingCall listed = answers_soon("list_workspaces", "{}");
  testing::PendingCall other_scan = answers_soon("scan_directory", json{{"workspaceId", other_id}}.dump());
  EXPECT_TRUE(listed.get().ok);
  EXPECT_EQ(json::parse(other_scan.get().body)["scanned"], 1);
  // Answering again, the stick's source settles.
  driver.resume();
  bool settled = false;
  // Polls the journal up to 2000 times, 10 ms apart, for about 20 seconds in all, until it is
  // empty.
  for (int i = 0; i < 2000 && !settled; ++i) {
    settled = entries() == 0;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(settled);
  pretend_settling_time_over(true);
}

}  // namespace
}  // namespace quorvane
