// Start-up: the process entry, the shell's set-up, the application context built on a thread of
// its own, and the setup hook that opens the store and registers the shared state.
#pragma once

#include <string>

#include "config/app_config.h"
#include "database/sqlite.h"
#include "records/result.h"
#include "shell/shell.h"

namespace quorvane {

struct LaunchOptions {
  bool automation = false;
};

// Reads the command line: only the exact flag "--automation" means anything.
LaunchOptions parse_launch_options(int argc, char** argv);

// The executable's entry: runs app_main; 0 when it returns, 101 when it ends by a fatal error.
int process_main(int argc, char** argv);

void app_main(const LaunchOptions& options);

// Configures and runs the shell. Does not return while the program runs: closing the window ends
// the process with 0, as does a start while the program of the same data folder runs (which is
// asked to present its window); every start-up failure ends it with 101 and one line on standard
// error, shown in a dialog too once the display is up, outside automation. The close gives the
// settling of set-aside sources at most 600 ms, what is left stays recorded for the next start;
// the desktop's announcement that a disk is about to be unmounted settles the sources on it.
void run(const LaunchOptions& options);

// The body of the context thread.
AppContext app_context_entry();

// The refusal of a start while another program holds the data folder or the store.
inline constexpr const char* kAlreadyRunning = "Quorvane 已在运行，请切换到已打开的窗口。";

// The store in the application data directory `data_dir`: the folder made (owner only) when
// missing, refused when another user owns it ("应用数据目录不属于当前用户：{}"), narrowed to its owner
// when an earlier run left it wider; then the process lock on "quorvane.lock" there, the store
// file made (or its link resolved, see make_store_file) and the lock of that file itself, wherever
// it lies ("无法打开本地数据库：{cause}: {file}" when it cannot be taken); then open_database on
// "quorvane.sqlite", with its messages. A lock another process holds is asked for again for up to
// five seconds in all, so that a start while the program is ending gets the store once it has
// ended; kAlreadyRunning when another process still holds either lock after that.
Result<Database> open_app_store(const std::string& data_dir);

// The setup hook: opens the store in the application data directory, takes back what moves cut
// off by an earlier run left and settles the sources it set aside, registers the one AppState and
// starts the settling of the sources set aside from now on.
Status setup_app(ShellApp& app);

}  // namespace quorvane
