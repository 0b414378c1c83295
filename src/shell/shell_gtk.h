// The GTK objects of the running shell, for code that works with them directly (main thread only).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "shell/shell.h"

namespace quorvane {

GtkWindow* shell_main_window(ShellApp& app);
WebKitWebView* shell_web_view(ShellApp& app);

// A new modal start-up failure dialog over `parent` (may be null): the title "Quorvane 无法启动",
// `text` below it, and one button "关闭" answering GTK_RESPONSE_CLOSE. Not yet shown.
GtkWidget* new_startup_failure_dialog(GtkWindow* parent, const std::string& text);

}  // namespace quorvane
