// The top-level windows of the X display a test runs on, kept apart from the X headers' macros.
#pragma once

#include <string>
#include <vector>

namespace quorvane::testing {

// The viewable top-level windows whose title is exactly `title`.
std::vector<unsigned long> windows_titled(const std::string& title);

// Gives the input focus to the root window, away from every program's window.
void focus_root_window();

// True when the input focus is on `window` or on a window inside it.
bool focus_is_within(unsigned long window);

// Asks `window` to close, as a window manager's close button does.
void ask_window_to_close(unsigned long window);

}  // namespace quorvane::testing
