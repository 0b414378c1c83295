// The GTK objects of the running shell, for code that works with them directly (main thread only).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.h"

namespace quorvane {

GtkWindow* shell_main_window(ShellApp& app);
WebKitWebView* shell_web_view(ShellApp& app);

}  // namespace quorvane
