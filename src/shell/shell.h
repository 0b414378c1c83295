// The desktop shell on GTK 3 + WebKitGTK: the main window with its web view on the embedded page,
// the page-side bridge, the shell's own commands, events and drag and drop, and the event loop.
// Everything here runs on the main thread unless a comment says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_reply.h"
#include "config/app_config.h"
#include "jobs/progress.h"
#include "records/result.h"
#include "state/app_state.h"

namespace quorvane {

struct ShellOptions {
  // Allow WebKit's automation (WebDriver). Only ever set by the explicit command-line flag;
  // without it the environment cannot open an inspector server either.
  bool automation = false;
};

// The running application as the setup hook and the command handler see it.
class ShellApp;

// The handler of the page's system commands (keys outside "plugin:"); answers each call once.
using CommandHandler =
    std::function<void(ShellApp& app, std::string_view command, std::string_view args_json, Responder respond)>;

struct ShellBuilder {
  bool dialogPlugin = false;
  std::function<Status(ShellApp& app)> setup;
  CommandHandler commands;
  // Runs once when the program ends normally, after its window is gone and its name on the session
  // bus given up, just before the process ends: what it does must fit in well under a second.
  std::function<void(ShellApp& app)> beforeExit;
  // The desktop is about to unmount the disk whose root is `mount_path`.
  std::function<void(ShellApp& app, const std::string& mount_path)> beforeUnmount;
};

// The per-user application data directory of the running application ("unknown path" when none).
Result<std::string> shell_app_data_dir(ShellApp& app);
// Registers the shared state; false (and nothing changes) when one is already registered.
bool shell_manage_state(ShellApp& app, SharedAppState state);
// The registered state, or null before the setup hook registered it.
SharedAppState shell_managed_state(ShellApp& app);
// The handle through which jobs send events to the page; callable from any thread.
AppHandle shell_app_handle(ShellApp& app);

// Ends the process at once with `code`, after writing `line` (when not empty) to standard error.
// Nothing of the system runs afterwards, no hook included: a worker may still hold a lock. The
// failures and a start handed over to the running program end here.
[[noreturn]] void shell_exit(int code, const std::string& line);

// Hands the announcement that the disk mounted at `mount_path` is about to be unmounted to the
// builder's beforeUnmount (when set), as the desktop's volume monitor does once the setup hook ran.
void shell_announce_pre_unmount(ShellApp& app, const std::string& mount_path);

// Starts the shell: opens the display; outside automation makes the data folder and registers
// its program on the session bus under a name of the resolved folder (when it already runs there,
// asks it to present its window and ends this process with 0); creates the configured window,
// runs the setup hook and the event loop. Returns only when the shell cannot start (the display
// cannot be opened), with the reason. A failing setup hook writes "Failed to setup app: …" to
// standard error and, outside automation, shows its message in a dialog titled "Quorvane 无法启动"
// with one button "关闭" until the user closes it; the process then ends with 101. Closing the
// main window (or the loop's end) removes the window from the screen at once, gives up the name on
// the bus, so that a start from then on becomes the program itself, runs beforeExit and ends the
// process with 0; it waits for nothing else but the bus's short answer.
Status run_shell(ShellBuilder builder, AppContext context, ShellOptions options);

}  // namespace quorvane
