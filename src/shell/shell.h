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
// Nothing of the system runs afterwards: a worker may still hold a lock.
[[noreturn]] void shell_exit(int code, const std::string& line);

// Starts the shell: opens the display; outside automation makes the data folder and registers
// its program on the session bus under a name of the resolved folder (when it already runs there,
// asks it to present its window and ends this process with 0); creates the configured window,
// runs the setup hook and the event loop. Returns only when the shell cannot start (the display
// cannot be opened), with the reason. A failing setup hook writes "Failed to setup app: …" to
// standard error and, outside automation, shows its message in a dialog titled "Quorvane 无法启动"
// with one button "关闭" until the user closes it; the process then ends with 101. Closing the
// main window ends it with 0.
Status run_shell(ShellBuilder builder, AppContext context, ShellOptions options);

}  // namespace quorvane
