// One running program per data folder and per store, and start-up failures a user can see (run
// by xvfb-run with a session bus, like the other display tests).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/startup.h"
#include "shell/child_process.h"
#include "shell/shell_gtk.h"
#include "shell/x_windows.h"
#include "support/proc_locks.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::ChildLaunch;
using testing::Running;
using testing::eventually;
using testing::TempDir;

constexpr const char* kMainTitle = "Quorvane";
constexpr const char* kFailureTitle = "Quorvane 无法启动";

// Each launch names the data home through XDG_DATA_HOME and gets a 30-second cap. The automation
// flag adds --automation, under which these tests expect a second start on a taken folder to end
// with 101 rather than hand over to the first.
ChildLaunch program_on(const fs::path& data_home, bool automation) {
  ChildLaunch launch;
  launch.argv = {QUORVANE_PROGRAM};
  if (automation) launch.argv.push_back("--automation");
  launch.env = {{"XDG_DATA_HOME", data_home.string()}};
  launch.timeoutSeconds = 30;
  return launch;
}

// The lock file sits in the com.quorvane.desktop folder under the data home.
fs::path lock_file_in(const fs::path& data_home) { return data_home / "com.quorvane.desktop" / "quorvane.lock"; }

// The pid that holds an exclusive lock on `file`, read from the kernel's list of locks without
// taking it (a probe that took it could make the program's own start fail); 0 when none does.
long lock_holder(const fs::path& file) {
  // Only an exclusive FLOCK entry counts. Other lock kinds and read locks on the same file are
  // skipped, and the pid of the first match is returned.
  for (const testing::HeldLock& l : testing::locks_on(file)) {
    if (l.kind == "FLOCK" && l.access == "WRITE") return l.pid;
  }
  return 0;
}

// With WNOHANG, waitpid returns 0 only while the child still runs. An ended child is reaped here
// and reads as not running, so a second call on it no longer reports it.
bool still_running(int pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

TEST(SingleInstance, ASecondLaunchOnTheSameFolderPresentsTheFirstAndEndsWithZero) {
  TempDir home;
  const fs::path data = home.path() / "data";
  Running first{testing::start_child(program_on(data, false))};
  ASSERT_TRUE(eventually([&] { return lock_holder(lock_file_in(data)) == first.pid; })) << "the first never set up";
  ASSERT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 1; }));
  const unsigned long window = testing::windows_titled(kMainTitle).front();
  // Focus is moved to the root window first, so any later return of focus to the main window can
  // only come from the second launch presenting it.
  testing::focus_root_window();
  ASSERT_FALSE(testing::focus_is_within(window));

  const auto started = std::chrono::steady_clock::now();
  const testing::ChildResult second = testing::run_child(program_on(data, false));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(second.timedOut) << second.output;
  EXPECT_TRUE(second.exited && second.exitCode == 0) << second.exitCode << "\n" << second.output;
  // Handing over must take under ten seconds, well within the launch's 30-second cap.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(still_running(first.pid));
  // The lock stays with the first program; the second never takes it.
  EXPECT_EQ(lock_holder(lock_file_in(data)), first.pid);
  EXPECT_TRUE(eventually([&] { return testing::focus_is_within(window); }, 10)) << "the first was not presented";
  EXPECT_EQ(testing::windows_titled(kMainTitle).size(), 1u);

  // A program on another data folder runs beside it, with a window of its own.
  const fs::path other = home.path() / "other";
  // A different data home gives a different lock file, so this start takes a lock of its own and
  // is not handed over.
  Running beside{testing::start_child(program_on(other, false))};
  EXPECT_TRUE(eventually([&] { return lock_holder(lock_file_in(other)) == beside.pid; }));
  EXPECT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 2; }));
  EXPECT_TRUE(still_running(first.pid));
}

TEST(SingleInstance, UnderAutomationTheLockRefusesASecondStartAndAKilledFirstBlocksNothing) {
  TempDir home;
  const fs::path data = home.path() / "data";
  Running first{testing::start_child(program_on(data, true))};
  ASSERT_TRUE(eventually([&] { return lock_holder(lock_file_in(data)) == first.pid; }));
  // Masking with perms::all drops everything but the permission bits, so the lock file must be
  // exactly owner read and write.
  EXPECT_EQ(fs::status(lock_file_in(data)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const testing::ChildResult second = testing::run_child(program_on(data, true));
  ASSERT_FALSE(second.timedOut) << second.output;
  EXPECT_TRUE(second.exited && second.exitCode == 101) << second.exitCode << "\n" << second.output;
  // kAlreadyRunning is the refusal text from lib/startup.h; the refused start prints it.
  EXPECT_NE(second.output.find(kAlreadyRunning), std::string::npos) << second.output;
  EXPECT_TRUE(still_running(first.pid));

  const fs::path other = home.path() / "other";
  Running beside{testing::start_child(program_on(other, true))};
  EXPECT_TRUE(eventually([&] { return lock_holder(lock_file_in(other)) == beside.pid; }));

  // Killed with its web processes still about: the lock goes with the program itself.
  ASSERT_EQ(::kill(first.pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first.pid, &status, 0), first.pid);
  // The killed program's process group, where web processes may remain, is only killed at the end.
  // A new start getting the lock now shows the flock went with the program itself.
  Running next{testing::start_child(program_on(data, true))};
  EXPECT_TRUE(eventually([&] { return lock_holder(lock_file_in(data)) == next.pid; }));
  EXPECT_TRUE(still_running(next.pid));
  ::kill(-first.pid, SIGKILL);
}

TEST(StartupFailureDialog, AFailedStartShowsItsLineUntilTheUserClosesIt) {
  TempDir home;
  // A plain file where the data folder should be makes the setup hook fail to create that folder.
  home.write("com.quorvane.desktop", "not a folder");
  // run_child waits for the program, which waits on its dialog, so it runs on another thread while
  // this one finds and closes the dialog.
  auto run = std::async(std::launch::async, [&] { return testing::run_child(program_on(home.path(), false)); });
  ASSERT_TRUE(eventually([] { return testing::windows_titled(kFailureTitle).size() == 1; }))
      << "no dialog titled " << kFailureTitle;
  // A one-second wait that times out shows the program is still held by its open dialog.
  EXPECT_EQ(run.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "ended before the user closed it";
  testing::ask_window_to_close(testing::windows_titled(kFailureTitle).front());
  const testing::ChildResult r = run.get();
  ASSERT_FALSE(r.timedOut) << r.output;
  EXPECT_TRUE(r.exited && r.exitCode == 101) << r.exitCode << "\n" << r.output;
  // The output carries the setup hook's failure line, the same line the dialog shows.
  EXPECT_NE(r.output.find("Failed to setup app: error encountered during setup hook: 无法创建应用数据目录："),
            std::string::npos)
      << r.output;
}

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Starts from program_on with an empty data home, then replaces env as a whole, so only the given
// entries set HOME and XDG_DATA_HOME.
ChildLaunch program_with(Environment env, bool automation) {
  ChildLaunch launch = program_on({}, automation);
  launch.env = std::move(env);
  return launch;
}

fs::path store_in(const fs::path& data_home) { return data_home / "com.quorvane.desktop" / "quorvane.sqlite"; }

// True when every record lock on the store and its shared log index is `pid`'s: no other process
// has the store open.
bool only_opened_by(const fs::path& store, long pid) {
  // Both the store and its -shm companion are scanned. A POSIX record lock by any other pid means
  // another process has the store open.
  for (const fs::path& file : {store, fs::path(store.string() + "-shm")}) {
    for (const testing::HeldLock& l : testing::locks_on(file)) {
      if (l.kind == "POSIX" && l.pid != pid) return false;
    }
  }
  // At least one POSIX lock by pid on -shm is required, so a store that nobody has opened reads as
  // false rather than true.
  return testing::count_locks(store.string() + "-shm", "POSIX", pid) > 0;
}

TEST(OneProgramPerStore, AProgramOnAFolderWhoseStoreIsALinkToARunningOnesIsRefused) {
  TempDir home;
  const fs::path a = home.path() / "a";
  Running first{testing::start_child(program_on(a, false))};
  ASSERT_TRUE(eventually([&] { return lock_holder(lock_file_in(a)) == first.pid; }));
  // Waits until the first has the store open, so the later checks compare against the first's own
  // locks.
  ASSERT_TRUE(eventually([&] { return only_opened_by(store_in(a), first.pid); }));
  const fs::path b = home.path() / "b";
  fs::create_directories(store_in(b).parent_path());
  // b gets its own data folder and lock file, but its store is a symlink to a's, so only the store
  // is shared.
  fs::create_symlink(store_in(a), store_in(b));

  const testing::ChildResult automated = testing::run_child(program_on(b, true));
  ASSERT_FALSE(automated.timedOut) << automated.output;
  EXPECT_TRUE(automated.exited && automated.exitCode == 101) << automated.exitCode << "\n" << automated.output;
  EXPECT_NE(automated.output.find(kAlreadyRunning), std::string::npos) << automated.output;

  // With the bus: another folder's program is not handed over; it says why, and never opens the store.
  auto shown = std::async(std::launch::async, [&] { return testing::run_child(program_on(b, false)); });
  ASSERT_TRUE(eventually([] { return testing::windows_titled(kFailureTitle).size() == 1; }));
  // Checked while the dialog is still up: the refused start never opened a's store through the
  // link.
  EXPECT_TRUE(only_opened_by(store_in(a), first.pid));
  testing::ask_window_to_close(testing::windows_titled(kFailureTitle).front());
  const testing::ChildResult r = shown.get();
  ASSERT_FALSE(r.timedOut) << r.output;
  EXPECT_TRUE(r.exited && r.exitCode == 101) << r.exitCode << "\n" << r.output;
  EXPECT_NE(r.output.find(kAlreadyRunning), std::string::npos) << r.output;
  EXPECT_TRUE(still_running(first.pid));
  EXPECT_TRUE(only_opened_by(store_in(a), first.pid));
}

TEST(OneProgramPerStore, ARemovedOrReplacedLockFileLetsNoSecondProgramIn) {
  TempDir home;
  const fs::path data = home.path() / "data";
  Running first{testing::start_child(program_on(data, true))};
  ASSERT_TRUE(eventually([&] { return lock_holder(lock_file_in(data)) == first.pid; }));
  ASSERT_TRUE(eventually([&] { return only_opened_by(store_in(data), first.pid); }));
  // Removing the lock file, or renaming a fresh empty file over it, leaves the first's flock on
  // the old inode, which a new open of the path does not reach. A second start must still be
  // refused, and the store must keep only the first's locks.
  const std::function<void()> changes[] = {
      [&] { fs::remove(lock_file_in(data)); },
      [&] {
        // The new file is written beside the lock file and renamed over it, so the path points to
        // a new inode in one step.
        std::ofstream(lock_file_in(data).string() + ".new") << "";
        fs::rename(lock_file_in(data).string() + ".new", lock_file_in(data));
      },
  };
  // Both changes run in turn against the same first program, with a refused start after each.
  for (const auto& change : changes) {
    change();
    const testing::ChildResult second = testing::run_child(program_on(data, true));
    ASSERT_FALSE(second.timedOut) << second.output;
    EXPECT_TRUE(second.exited && second.exitCode == 101) << second.exitCode << "\n" << second.output;
    EXPECT_NE(second.output.find(kAlreadyRunning), std::string::npos) << second.output;
    EXPECT_TRUE(still_running(first.pid));
    EXPECT_TRUE(only_opened_by(store_in(data), first.pid));
  }
}

// Every path to one data folder gives one name on the bus, the first start's as the later ones'.
TEST(OneProgramPerStore, EveryPathToOneFolderIsHandedToItsProgram) {
  TempDir home;
  fs::create_directories(home.path() / "real");
  fs::create_directory_symlink(home.path() / "real", home.path() / "link");
  const std::string h = (home.path() / "h").string();
  // Each case gives the first start's environment, the data home its lock should appear under, and
  // later environments that name the same folder another way. Those are a link and the real path
  // with a trailing slash, or a HOME with a trailing slash after a relative XDG_DATA_HOME was
  // ignored. Each must be handed to the first.
  const struct {
    const char* what;
    fs::path data_home;  // where the first start's data folder lies
    Environment first;
    std::vector<Environment> later;
  } cases[] = {
      {"a link to a new data folder",
       home.path() / "real",
       {{"XDG_DATA_HOME", (home.path() / "link").string()}},
       {{{"XDG_DATA_HOME", (home.path() / "link").string()}}, {{"XDG_DATA_HOME", (home.path() / "real/").string()}}}},
      {"the usual folder, with a relative data home ignored",
       home.path() / "h/.local/share",
       {{"HOME", h}, {"XDG_DATA_HOME", "relative"}},
       {{{"HOME", h + "/"}, {"XDG_DATA_HOME", std::nullopt}}}},
  };
  for (const auto& c : cases) {
    Running first{testing::start_child(program_with(c.first, false))};
    // The first case starts through the link but looks for the lock under the real folder.
    ASSERT_TRUE(eventually([&] { return lock_holder(lock_file_in(c.data_home)) == first.pid; })) << c.what;
    ASSERT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 1; })) << c.what;
    for (const Environment& env : c.later) {
      const testing::ChildResult later = testing::run_child(program_with(env, false));
      ASSERT_FALSE(later.timedOut) << c.what << "\n" << later.output;
      // Exit 0 with the window count unchanged means the later start handed over to the first
      // rather than opening a window of its own.
      EXPECT_TRUE(later.exited && later.exitCode == 0) << c.what << ": " << later.exitCode << "\n" << later.output;
      EXPECT_TRUE(still_running(first.pid)) << c.what;
      EXPECT_EQ(testing::windows_titled(kMainTitle).size(), 1u) << c.what;
    }
    // The next case counts windows from zero, so this program is stopped and its window must be
    // gone before that case starts.
    testing::stop_child(first.pid);
    first.pid = -1;
    ASSERT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).empty(); })) << c.what;
  }
}

// With HOME unset, a start on b is not handed to a's program: it takes its own lock, opens its own
// store and shows a second window.
TEST(OneProgramPerStore, WithoutHomeEachDataFolderHasAProgramOfItsOwn) {
  TempDir home;
  const fs::path a = home.path() / "a";
  const fs::path b = home.path() / "b";
  Running first{testing::start_child(program_with({{"HOME", std::nullopt}, {"XDG_DATA_HOME", a.string()}}, false))};
  ASSERT_TRUE(eventually([&] { return lock_holder(lock_file_in(a)) == first.pid; }));
  ASSERT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 1; }));
  Running beside{testing::start_child(program_with({{"HOME", std::nullopt}, {"XDG_DATA_HOME", b.string()}}, false))};
  EXPECT_TRUE(eventually([&] { return lock_holder(lock_file_in(b)) == beside.pid; })) << "handed to the first";
  EXPECT_TRUE(eventually([&] { return only_opened_by(store_in(b), beside.pid); }));
  EXPECT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 2; }));
  EXPECT_TRUE(still_running(first.pid));
}

// The same user started with another HOME: its own usual folder is not the user's, so its program
// runs beside the first one on its own store instead of being handed over to it.
TEST(OneProgramPerStore, AStartWithAnotherHomeOpensItsOwnStore) {
  TempDir home;
  // HOME is set and XDG_DATA_HOME has no value, so the data home is HOME/.local/share, which is
  // where the lock checks below look.
  const auto on_home = [](const fs::path& h) {
    return program_with({{"HOME", h.string()}, {"XDG_DATA_HOME", std::nullopt}}, false);
  };
  const fs::path a = home.path() / "a", b = home.path() / "b";
  Running first{testing::start_child(on_home(a))};
  ASSERT_TRUE(eventually([&] { return lock_holder(lock_file_in(a / ".local/share")) == first.pid; }));
  ASSERT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 1; }));
  Running beside{testing::start_child(on_home(b))};
  EXPECT_TRUE(eventually([&] { return lock_holder(lock_file_in(b / ".local/share")) == beside.pid; }))
      << "handed to the first";
  EXPECT_TRUE(eventually([&] { return only_opened_by(store_in(b / ".local/share"), beside.pid); }));
  EXPECT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 2; }));
  EXPECT_TRUE(still_running(first.pid));
  // a's store is still opened by the first program alone.
  EXPECT_TRUE(only_opened_by(store_in(a / ".local/share"), first.pid));
}

// The dialog speaks the program's language, not the desktop's.
TEST(StartupFailureDialog, ItsOneButtonSaysClose) {
  // Builds the dialog in this process, which needs the display that xvfb-run provides.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* dialog = new_startup_failure_dialog(nullptr, "无法打开本地数据库：x");
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  ASSERT_NE(button, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "关闭");
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), kFailureTitle);
  // None of these common responses has a button, so close is the dialog's only one.
  for (int other : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
    EXPECT_EQ(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), other), nullptr) << other;
  }
  gtk_widget_destroy(dialog);
}

}  // namespace
}  // namespace quorvane
