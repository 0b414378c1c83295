// Calls into the page of a web view (main thread only).
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <string_view>

namespace quorvane {

// Runs the function `body` in the page's main world with the members of `arguments` (an a{sv}
// dictionary; a floating reference is taken over) as its parameters. The engine only reads the
// arguments while the call is made: they are released before this returns, so nothing of a
// delivery (a whole file list) outlives the call. `done` (may be null) gets the engine's result.
void call_page_function(WebKitWebView* view, std::string_view body, GVariant* arguments,
                        GAsyncReadyCallback done = nullptr, gpointer data = nullptr);

}  // namespace quorvane
