// The program's end and the moments around it: closing the window takes it off the screen and the
// program's name off the session bus before the end's hook runs, and waits for nothing another
// program does; a start while the program is ending gets the program once it has ended; the
// desktop's announcement of an unmount reaches its hook. Run by xvfb-run with a session bus, like
// the other display tests.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "database/queries.h"
#include "database/store.h"
#include "shell/child_process.h"
#include "shell/shell.h"
#include "shell/shell_gtk.h"
#include "shell/x_windows.h"
#include "support/holding_child.h"
#include "support/proc_locks.h"
#include "support/temp_dir.h"

// A GMount of the test's own with nothing but a root: all a listener of the volume monitor asks.
struct TestMount {
  GObject parent;
  GFile* root;
};
struct TestMountClass {
  GObjectClass parent;
};

namespace {

GFile* test_mount_get_root(GMount* mount) { return G_FILE(g_object_ref(reinterpret_cast<TestMount*>(mount)->root)); }

void test_mount_iface_init(GMountIface* iface) { iface->get_root = test_mount_get_root; }

}  // namespace

G_DEFINE_TYPE_WITH_CODE(TestMount, test_mount, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_MOUNT, test_mount_iface_init))

static void test_mount_finalize(GObject* object) {
  g_object_unref(reinterpret_cast<TestMount*>(object)->root);
  G_OBJECT_CLASS(test_mount_parent_class)->finalize(object);
}

static void test_mount_class_init(TestMountClass* klass) { G_OBJECT_CLASS(klass)->finalize = test_mount_finalize; }

static void test_mount_init(TestMount*) {}

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::ChildLaunch;
using testing::Running;
using testing::eventually;
using testing::TempDir;

constexpr const char* kMainTitle = "Quorvane";

// The exit code of the child `pid` (in a process group of its own) once it has ended within
// `seconds`, -1 when a signal ended it; none when it still runs. An ended child is reaped, its
// group killed and `pid` cleared.
std::optional<int> exit_code_within(int& pid, int seconds) {
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
  if (!ended) return std::nullopt;
  ::kill(-pid, SIGKILL);  // the web processes it leaves behind
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- the shell in a process of its own, telling the test what it sees ----

int g_report = -1;

void report(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(g_report, text.data(), text.size());
}

// True when this process owns a well-known name on the session bus.
bool owns_a_bus_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool owns = false;
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (names != nullptr) {
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(iter, "&s", &name)) {
      if (name[0] == ':') continue;
      GVariant* pid = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (pid == nullptr) continue;
      guint32 owner = 0;
      g_variant_get(pid, "(u)", &owner);
      g_variant_unref(pid);
      if (owner == static_cast<guint32>(::getpid())) owns = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  g_object_unref(bus);
  return owns;
}

void announce_unmount_of(GFile* root) {
  auto* mount = static_cast<GMount*>(g_object_new(test_mount_get_type(), nullptr));
  reinterpret_cast<TestMount*>(mount)->root = root;
  g_signal_emit_by_name(g_volume_monitor_get(), "mount-pre-unmount", mount);
  g_object_unref(mount);
}

// Once the setup hook has run: the announcements the desktop makes, then the word that the test
// may close the window.
gboolean announce_unmounts(gpointer data) {
  announce_unmount_of(g_file_new_for_path("/media/stick"));
  announce_unmount_of(g_file_new_for_uri("quorvane-test://host/share"));  // a root with no path
  shell_announce_pre_unmount(*static_cast<ShellApp*>(data), "/run/media/seam");
  report("ready");
  return G_SOURCE_REMOVE;
}

[[noreturn]] void run_reporting_shell(int report_fd, const fs::path& data_home) {
  ::setpgid(0, 0);
  g_report = report_fd;
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  ShellBuilder builder;
  builder.setup = [](ShellApp& app) {
    report(std::string("setup ") + (owns_a_bus_name() ? "named" : "unnamed"));
    g_idle_add(announce_unmounts, &app);
    return ok_status();
  };
  builder.commands = [](ShellApp&, std::string_view, std::string_view, Responder respond) {
    respond(CommandReply{false, "no commands here"});
  };
  builder.beforeUnmount = [](ShellApp&, const std::string& path) { report("unmount " + path); };
  builder.beforeExit = [](ShellApp&) {
    const bool shown = !testing::windows_titled(kMainTitle).empty();
    report(std::string("exit ") + (shown ? "shown" : "hidden") + " " + (owns_a_bus_name() ? "named" : "unnamed"));
  };
  Status started = run_shell(std::move(builder), build_app_context({}, "", {}), ShellOptions{});
  report("not started: " + (started.ok() ? std::string() : started.message()));
  ::_exit(2);
}

// Reads the lines of `fd` until `last` (empty: until the end), for up to `seconds`.
std::vector<std::string> read_lines(int fd, const std::string& last, int seconds) {
  std::vector<std::string> lines;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return lines;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
      if (!last.empty() && lines.back() == last) return lines;
    }
  }
  return lines;
}

TEST(Quit, TheWindowAndTheBusNameGoBeforeTheHookAndUnmountsReachTheirHook) {
  TempDir home;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Running shell{::fork()};
  if (shell.pid == 0) run_reporting_shell(fds[1], home.path() / "data");
  ::close(fds[1]);
  std::vector<std::string> lines = read_lines(fds[0], "ready", 120);
  ASSERT_FALSE(lines.empty() || lines.back() != "ready") << ::testing::PrintToString(lines);
  ASSERT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 1; })) << "no window";

  testing::ask_window_to_close(testing::windows_titled(kMainTitle).front());
  for (const std::string& line : read_lines(fds[0], "", 60)) lines.push_back(line);
  ::close(fds[0]);
  EXPECT_EQ(exit_code_within(shell.pid, 30), std::optional<int>(0));
  const std::vector<std::string> expected = {"setup named",     "unmount /media/stick", "unmount /run/media/seam",
                                             "ready",           "exit hidden unnamed"};
  EXPECT_EQ(lines, expected);
}

// ---- the real program ----

ChildLaunch program_on(const fs::path& data_home) {
  ChildLaunch launch;
  launch.argv = {QUORVANE_PROGRAM};
  launch.env = {{"XDG_DATA_HOME", data_home.string()}};
  return launch;
}

fs::path data_folder_in(const fs::path& data_home) { return data_home / "com.quorvane.desktop"; }

// The pid that holds the data folder's lock, read from the kernel's list of locks; 0 when none does.
long lock_holder(const fs::path& data_home) {
  for (const testing::HeldLock& l : testing::locks_on(data_folder_in(data_home) / "quorvane.lock")) {
    if (l.kind == "FLOCK" && l.access == "WRITE") return l.pid;
  }
  return 0;
}

TEST(Quit, ClosingTheWindowEndsTheProgramWhileAnotherProgramStillWritesToAWorkspaceFile) {
  TempDir home;
  const fs::path data = home.path() / "data";
  const fs::path file = home.write("reports/draft.txt", "draft");
  fs::create_directories(data_folder_in(data));
  {
    Result<Database> db = open_database((data_folder_in(data) / "quorvane.sqlite").string());
    ASSERT_TRUE(db.ok()) << db.message();
    ASSERT_TRUE(insert_workspace(*db, "Reports", file.parent_path().string(), false).ok());
  }
  // Another program that keeps the file open for writing until the test lets it go, after the
  // program has ended.
  testing::HoldingChild writer([&] { return ::open(file.c_str(), O_WRONLY | O_APPEND) >= 0 ? '1' : '0'; });
  ASSERT_EQ(writer.answer(), '1');

  Running program{testing::start_child(program_on(data))};
  ASSERT_TRUE(eventually([&] { return lock_holder(data) == program.pid; })) << "the program never set up";
  ASSERT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 1; })) << "no window";
  testing::ask_window_to_close(testing::windows_titled(kMainTitle).front());
  EXPECT_EQ(exit_code_within(program.pid, 30), std::optional<int>(0)) << "the end waited for the writer";
  EXPECT_TRUE(testing::windows_titled(kMainTitle).empty());
}

// Stands for a program in its last moment: holds the data folder's lock until a start has opened
// the lock file to ask for it, then a moment longer, and ends. '1' on `ready` once it holds it.
[[noreturn]] void hold_lock_until_asked(const fs::path& lock_file, int ready) {
  ::setpgid(0, 0);
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && watch >= 0 &&
                    ::inotify_add_watch(watch, lock_file.c_str(), IN_OPEN) >= 0;
  const char answer = held ? '1' : '0';
  (void)!::write(ready, &answer, 1);
  pollfd p{watch, POLLIN, 0};
  if (held && ::poll(&p, 1, 60'000) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::_exit(0);
}

TEST(Quit, AStartWhileTheProgramIsEndingGetsTheProgramOnceItHasEnded) {
  TempDir home;
  const fs::path data = home.path() / "data";
  fs::create_directories(data_folder_in(data));
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  Running ending{::fork()};
  if (ending.pid == 0) hold_lock_until_asked(data_folder_in(data) / "quorvane.lock", ready[1]);
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, '1');

  Running next{testing::start_child(program_on(data))};
  EXPECT_EQ(exit_code_within(ending.pid, 60), std::optional<int>(0)) << "the start never asked for the lock";
  ASSERT_TRUE(eventually([&] { return lock_holder(data) == next.pid; })) << "the start did not wait for the lock";
  EXPECT_TRUE(eventually([] { return testing::windows_titled(kMainTitle).size() == 1; }));
  int status = 0;
  EXPECT_EQ(::waitpid(next.pid, &status, WNOHANG), 0) << "the start ended";
}

}  // namespace
}  // namespace quorvane
