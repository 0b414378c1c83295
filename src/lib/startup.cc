#include "lib/startup.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "commands/dispatch.h"
#include "database/store.h"
#include "lib/embedded.h"
#include "platform/errno_text.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "state/app_state.h"
#include "transactions/settling.h"

namespace quorvane {

namespace {

constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
constexpr const char* kStoreFileName = "quorvane.sqlite";
constexpr const char* kLockFileName = "quorvane.lock";
// What the end of the program gives the settling of set-aside sources: the rest stays recorded.
constexpr std::chrono::milliseconds kQuitSettlingBudget{600};
// A program that is ending holds its locks until its very last moment: a start meanwhile waits
// this long for them, looking this often, before it counts the program as running.
constexpr std::chrono::seconds kEndingProgramWait{5};
constexpr std::chrono::milliseconds kLockRetryPause{50};

// Start-up failures end the process at once; nothing of the system runs afterwards.
[[noreturn]] void fail_startup(const std::string& line) { shell_exit(101, line); }

struct ContextThread {
  std::optional<AppContext> context;
  std::string failure;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextThread*>(arg);
  try {
    job->context = app_context_entry();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
AppContext build_context_on_thread() {
  ContextThread job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fail_startup("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)) + " (os error " +
                 std::to_string(rc) + ")");
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    fail_startup("the generated application context failed during its creation: " + job.failure);
  }
  return std::move(*job.context);
}

// The commands run in the order they came on one thread of their own, never the window's: a body
// may wait for the store, or reach a disk that does not answer, while the window goes on drawing
// and can be closed. The long-running ones start their own threads from there, as before.
class CommandThread {
 public:
  void post(std::function<void()> task) {
    {
      const std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool started_ = false;
};

CommandThread& command_thread() {
  // Never destroyed: the thread may still be inside a command at the process's end.
  static auto* thread = new CommandThread;
  return *thread;
}

void handle_command(ShellApp& app, std::string_view command, std::string_view args_json, Responder respond) {
  SharedAppState state = shell_managed_state(app);
  if (!state) {
    respond(CommandReply{false, kStoreUnavailable});
    return;
  }
  try {
    command_thread().post([state, handle = shell_app_handle(app), command = std::string(command),
                           args = std::string(args_json), respond]() mutable {
      // Faults of a body are contained by the dispatch; this is the thread's last edge.
      try {
        dispatch_command(state, handle, command, args, respond);
      } catch (const std::exception& e) {
        respond(CommandReply{false, e.what()});
      } catch (...) {
        respond(CommandReply{false, "command failed unexpectedly"});
      }
    });
  } catch (const std::system_error& e) {
    respond(CommandReply{false, e.what()});
  }
}

void settle_before_exit(ShellApp& app) {
  if (SharedAppState state = shell_managed_state(app)) settle_at_quit(state, kQuitSettlingBudget);
}

void settle_disk_before_unmount(ShellApp& app, const std::string& mount_path) {
  if (SharedAppState state = shell_managed_state(app)) settle_before_unmount(state, mount_path);
}

// Asks `take` for a lock until it is had, fails, or `deadline` passes.
template <typename Take>
Result<bool> take_lock_by(std::chrono::steady_clock::time_point deadline, Take take) {
  for (;;) {
    Result<bool> held = take();
    if (!held.ok() || *held || std::chrono::steady_clock::now() >= deadline) return held;
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

}  // namespace

LaunchOptions parse_launch_options(int argc, char** argv) {
  LaunchOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return options;
}

int process_main(int argc, char** argv) {
  const LaunchOptions options = parse_launch_options(argc, argv);
  try {
    app_main(options);
  } catch (const std::exception& e) {
    fail_startup(std::string("Quorvane: fatal error: ") + e.what());
  } catch (...) {
    fail_startup("Quorvane: fatal error");
  }
  return 0;
}

void app_main(const LaunchOptions& options) { run(options); }

void run(const LaunchOptions& options) {
  ShellBuilder builder;
  builder.dialogPlugin = true;
  builder.setup = setup_app;
  builder.commands = handle_command;
  builder.beforeExit = settle_before_exit;
  builder.beforeUnmount = settle_disk_before_unmount;

  AppContext context = build_context_on_thread();

  ShellOptions shell_options;
  shell_options.automation = options.automation;
  Status started = run_shell(std::move(builder), std::move(context), shell_options);
  if (!started.ok()) fail_startup("Quorvane 无法启动: " + started.message());
}

AppContext app_context_entry() {
  return build_app_context(embedded_page_assets(), std::string(embedded_script_hash()), embedded_window_icon());
}

Result<Database> open_app_store(const std::string& data_dir) {
  if (Status made = make_private_folders(data_dir); !made.ok()) return error("无法创建应用数据目录：" + made.message());
  // The folder holds the user's paths and titles: it must be the user's own, then owner only.
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) return error("无法创建应用数据目录：" + errno_text(errno));
  if (st.st_uid != ::geteuid()) return error("应用数据目录不属于当前用户：" + data_dir);
  (void)restrict_folder_to_owner(data_dir);
  // Before the store is opened: a second program on the same folder would undo what this one
  // journals, whatever each checks inside its own process.
  const auto deadline = std::chrono::steady_clock::now() + kEndingProgramWait;
  const std::string lock_file = join_path(data_dir, kLockFileName);
  Result<bool> held = take_lock_by(deadline, [&] { return hold_process_lock(lock_file); });
  if (!held.ok()) return error("无法锁定应用数据目录：" + held.message());
  if (!*held) return error(kAlreadyRunning);
  // And on the store file itself: another data folder may reach the same file through a link,
  // and a lock file can be removed while its program runs; the file's own lock cannot.
  const std::string store = join_path(data_dir, kStoreFileName);
  ASSIGN_OR_RETURN(const std::string store_file, make_store_file(store));
  Result<bool> store_held = take_lock_by(deadline, [&] { return hold_file_lock(store_file); });
  // Worded as the opening words a store it cannot open: without its lock the store is not used.
  if (!store_held.ok()) return error("无法打开本地数据库：" + store_held.message() + ": " + store_file);
  if (!*store_held) return error(kAlreadyRunning);
  return open_database(store);
}

Status setup_app(ShellApp& app) {
  ASSIGN_OR_RETURN(std::string data_dir, shell_app_data_dir(app));
  ASSIGN_OR_RETURN(Database db, open_app_store(data_dir));
  auto state = std::make_shared<AppState>(std::move(data_dir), std::move(db));
  // The hook runs once per process, so the registration's own answer is not needed.
  (void)shell_manage_state(app, state);
  // Off the window's thread, whatever the disks do: it first takes back what moves cut off by the
  // end of an earlier run left, then settles the sources an earlier run set aside and never
  // settled (it was killed, or their disk was out) once their time is over and their disk is there.
  start_settling(state);
  return ok_status();
}

}  // namespace quorvane
