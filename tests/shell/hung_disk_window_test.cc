// The real window while a stick's driver has stopped answering and a source the program set aside
// on that stick is due to settle: the settling that reaches the stick hangs there from the start,
// and still the page is drawn, another workspace is scanned from it, and closing the window ends
// the program at once. Driven through WebKitWebDriver under xvfb-run, like the browser tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "database/queries.h"
#include "database/sqlite.h"
#include "database/store.h"
#include "platform/file_move.h"
#include "shell/child_process.h"
#include "shell/webdriver_client.h"
#include "shell/x_windows.h"
#include "support/fuse_disk.h"
#include "support/stopped_driver.h"
#include "support/proc_locks.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DiskKind;
using testing::FuseDisk;
using testing::TempDir;
using testing::WebDriver;
using testing::WebDriverSession;
using Clock = std::chrono::steady_clock;

constexpr const char* kDriverBinary = "/usr/bin/WebKitWebDriver";
constexpr const char* kMainTitle = "Quorvane";
// The names of the files the page lists, as one text "a|b".
const std::string kNamesListed =
    "[...document.querySelectorAll('.file-row .file-name-block strong')].map((r) => r.textContent).join('|')";

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

using testing::driver_of;
using testing::StoppedDriver;

// One command through the dispatch, as the program runs it, and its one answer (a failure after a
// minute without one).
CommandReply call(const SharedAppState& state, std::string_view command, const json& args) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto once = std::make_shared<std::once_flag>();
  std::future<CommandReply> answer = promise->get_future();
  dispatch_command(state, {}, command, args.dump(), [promise, once](CommandReply r) {
    std::call_once(*once, [&] { promise->set_value(std::move(r)); });
  });
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "<no answer>"};
  return answer.get();
}

json ok_body(const SharedAppState& state, std::string_view command, const json& args) {
  const CommandReply r = call(state, command, args);
  EXPECT_TRUE(r.ok) << command << " " << args.dump() << ": " << r.body;
  return json::parse(r.body, nullptr, false);
}

// The pid that holds the data folder's lock; 0 when none does.
long lock_holder(const fs::path& data_folder) {
  for (const testing::HeldLock& l : testing::locks_on(data_folder / "quorvane.lock")) {
    if (l.kind == "FLOCK" && l.access == "WRITE") return l.pid;
  }
  return 0;
}

// True once `pid` has ended: gone, or a zombie its parent has not reaped yet.
bool ended(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');
  if (!in || name_end == std::string::npos || name_end + 2 >= stat.size()) return true;
  const char state = stat[name_end + 2];
  return state == 'Z' || state == 'X';
}

// Whether a thread of `pid` waits inside a request to a FUSE driver, as the kernel's stacks of its
// threads show; none when this kernel shows no stacks.
std::optional<bool> waits_on_fuse(long pid) {
  bool shown = false;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream in(task.path() / "stack");
    const std::string stack((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stack.empty()) continue;
    shown = true;
    if (stack.find("fuse_") != std::string::npos) return true;
  }
  if (!shown) return std::nullopt;
  return false;
}

// What the page shows of the chosen workspace, for a failure's message.
std::string files_shown(WebDriverSession& page) {
  return page
      .value("return [(document.querySelector('.workspace-item.active') || {}).textContent, " + kNamesListed +
             ", (document.querySelector('.message-banner') || {}).textContent];")
      .dump();
}

class HungDiskWindow : public ::testing::Test {
 protected:
  // The store the program will open, made here: W1 at `stuck` with one file moved off the stick
  // whose source waits on the stick, due now; W2 at `other` with one document.
  void make_store(const fs::path& stuck, const fs::path& other) {
    fs::create_directories(data_folder_);
    Result<Database> db = open_database((data_folder_ / "quorvane.sqlite").string());
    ASSERT_TRUE(db.ok()) << db.message();
    SharedAppState state = std::make_shared<AppState>(data_folder_.string(), std::move(db).value());
    std::string stuck_id, other_id;
    {
      Result<StoreGuard> guard = lock_database(*state);
      ASSERT_TRUE(guard.ok()) << guard.message();
      stuck_id = insert_workspace(guard->db(), "W1", stuck.string(), false)->id;
      other_id = insert_workspace(guard->db(), "W2", other.string(), false)->id;
    }
    const json stuck_args = {{"workspaceId", stuck_id}};
    const json scanned = ok_body(state, "scan_directory", stuck_args);
    ASSERT_EQ(scanned["scanned"], 1) << scanned.dump();
    ok_body(state, "analyze_files", stuck_args);
    const std::string id = scanned["files"][0]["id"];
    ok_body(state, "update_analysis",
            {{"fileId", id}, {"patch", {{"suggestedName", "报告.txt"}, {"suggestedFolder", "归档"}}}});
    const json preview =
        ok_body(state, "preview_transaction", {{"workspaceId", stuck_id}, {"fileIds", {id}}, {"moveFiles", true}});
    ok_body(state, "execute_transaction", {{"workspaceId", stuck_id}, {"previewId", preview["previewId"]}});
    {
      Result<StoreGuard> guard = lock_database(*state);
      ASSERT_TRUE(guard.ok()) << guard.message();
      ASSERT_TRUE(guard->db().execute("UPDATE transaction_entries SET settle_after=0 WHERE kind='settling'").ok());
      Result<Statement> count =
          Statement::prepare(guard->db(), "SELECT count(*) FROM transaction_entries WHERE kind='settling'");
      ASSERT_TRUE(count.ok() && *count->step());
      ASSERT_EQ(*count->column_int64(0), 1) << "the move left no source to settle";
    }
    // Closed before the program opens it: the jobs' threads let their share go once they answered.
    ASSERT_TRUE(testing::eventually([&] { return state.use_count() == 1; }, 30));
  }

  TempDir tmp_;
  const fs::path data_home_ = tmp_.path() / "data";
  const fs::path data_folder_ = data_home_ / "com.quorvane.desktop";
};

TEST_F(HungDiskWindow, ThePageIsDrawnAnotherWorkspaceScansAndTheCloseEndsTheProgram) {
  if (!fs::exists(kDriverBinary)) GTEST_SKIP() << kDriverBinary << " is not installed (webkit2gtk-driver)";
  const fs::path stuck = tmp_.path() / "W1";
  const fs::path other = tmp_.path() / "W2";
  fs::create_directories(stuck / "盘");
  FuseDisk disk(DiskKind::kExfat, tmp_.path().string(), (stuck / "盘").string());
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  ::setenv("QUORVANE_SECRET_DIR", (tmp_.path() / "secrets").c_str(), 1);
  pretend_settling_time_over(false);
  tmp_.write("W1/盘/report.txt", "Annual report\nleft on the stick");
  tmp_.write("W2/plan.txt", "Quarterly plan\nat home");
  make_store(stuck, other);
  if (HasFatalFailure()) return;
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(stuck / "盘")) {
    set_aside = set_aside || entry.path().filename().string().rfind(".quorvane-aside-", 0) == 0;
  }
  ASSERT_TRUE(set_aside) << "no source set aside on the stick";

  // Declared before the stop: the stick answers again before the session ends the program.
  std::unique_ptr<WebDriver> driver;
  std::unique_ptr<WebDriverSession> page;
  StoppedDriver stopped(driver_of(disk.path()));
  ASSERT_TRUE(stopped.stopped()) << "no driver process found for " << disk.path();

  driver = std::make_unique<WebDriver>(
      std::vector<std::pair<std::string, std::optional<std::string>>>{{"XDG_DATA_HOME", data_home_.string()}});
  ASSERT_TRUE(driver->ready()) << "WebKitWebDriver did not start";
  const Clock::time_point started = Clock::now();
  page = std::make_unique<WebDriverSession>(*driver, QUORVANE_PROGRAM, json::array({"--automation"}));
  ASSERT_TRUE(page->ok()) << page->started().dump();
  long program = 0;
  ASSERT_TRUE(testing::eventually([&] { return (program = lock_holder(data_folder_)) > 0; }))
      << "no program holds the data folder";
  // What follows is done while the settling waits on the stick.
  std::optional<bool> on_stick;
  testing::eventually([&] { return (on_stick = waits_on_fuse(program)).value_or(true); });
  if (!on_stick) std::printf("this kernel shows no stacks: the wait on the stick is not seen\n");
  ASSERT_NE(on_stick, std::optional<bool>(false)) << "the program never reached the stick";
  // The page's first commands have answered: both workspaces listed, the first chosen and its
  // files loaded (the list stays disabled until then).
  const bool drawn = page->wait_for(
      "document.querySelector('.app-shell') && document.documentElement.dataset.theme && "
      "document.querySelectorAll('.workspace-item').length === 2 && "
      "document.querySelector('.workspace-item.active') && !document.querySelector('.workspace-item:disabled')",
      30);
  const long long drawn_ms = ms_since(started);
  ASSERT_TRUE(drawn) << "the page was not drawn while the stick hangs";

  const auto choose = [&](const std::string& name, const std::string& rows) {
    EXPECT_TRUE(page->click_text(".workspace-item", name));
    return page->wait_for(
        "(document.querySelector('.workspace-item.active') || {}).textContent === " + json(name).dump() +
        " && !document.querySelector('.workspace-item:disabled') && " + kNamesListed + " === " + json(rows).dump());
  };
  // W1 lists the file moved off the stick from the store; W2 nothing before its scan.
  EXPECT_TRUE(choose("W1", "报告.txt")) << files_shown(*page);
  ASSERT_TRUE(choose("W2", "")) << files_shown(*page);
  ASSERT_TRUE(page->click_text(".action-row-left .secondary-button", "扫描文件夹"));
  EXPECT_TRUE(page->wait_for("!document.querySelector('.progress-banner') && " + kNamesListed +
                                 " === 'plan.txt' && (document.querySelector('.message-text') || {}).textContent === "
                                 "'扫描完成，发现 1 个支持的文件。'",
                             30))
      << files_shown(*page);

  const std::vector<unsigned long> windows = testing::windows_titled(kMainTitle);
  ASSERT_EQ(windows.size(), 1u);
  const Clock::time_point closed = Clock::now();
  testing::ask_window_to_close(windows.front());
  const bool gone = testing::eventually([&] { return ended(program); }, 30, 5);
  const long long end_ms = ms_since(closed);
  EXPECT_TRUE(gone) << "the program still runs after the close";
  EXPECT_LE(end_ms, 1000) << "the program ended only " << end_ms << " ms after the close";
  std::printf("page drawn %lld ms after the start; the program ended %lld ms after the close\n", drawn_ms, end_ms);
}

}  // namespace
}  // namespace quorvane
