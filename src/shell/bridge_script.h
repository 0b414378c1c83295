// The page-side bridge, installed at document start in the top frame: window.__QUORVANE_IPC__.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandlerName = "quorvane";

// The bridge's source; `token` (letters, digits and '-') marks its messages as the top frame's.
std::string bridge_script(std::string_view token);

// The function body the shell calls to hand the page everything waiting, in order; its one argument
// is data: batch = {count, "0": d, "1": d, ...} where each d is {kind ("answer", "event",
// "dragDrop"), id (the call's number), name (the event's), ok (1 or 0), text}.
std::string_view bridge_delivery_body();

}  // namespace quorvane
