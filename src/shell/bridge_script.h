// The page-side bridge, installed at document start in the top frame: window.__QUORVANE_IPC__.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandlerName = "quorvane";

// The bridge's source; `token` (letters, digits and '-') marks its messages as the top frame's.
std::string bridge_script(std::string_view token);

// The function body the shell calls to hand the page one delivery; its arguments are data:
// kind ("answer", "event", "dragDrop"), id (the call's number), name (the event's), ok, text.
std::string_view bridge_delivery_body();

}  // namespace quorvane
