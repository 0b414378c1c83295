// The messages between the page-side bridge and the shell, as data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/result.h"

namespace quorvane {

// One command call from the page: the call's number (for its answer), the command key and the
// argument object exactly as the page serialised it.
struct BridgeCall {
  std::uint64_t id;
  std::string command;
  std::string argsJson;
};

// Decodes a message posted by the bridge:
// {"token":…,"kind":"invoke","id":N,"cmd":"…","args":"<JSON text>"}. A message without the
// bridge's token, of another kind or of another shape is refused.
Result<BridgeCall> decode_bridge_message(std::string_view text, std::string_view token);

// What the folder picker is asked for: only the title is honoured (it always picks one folder).
struct FolderPickerOptions {
  std::optional<std::string> title;
};

// Reads {"options":{"title":…}} from the arguments of the picker call; anything else is ignored.
FolderPickerOptions decode_folder_picker_options(std::string_view args_json);

// A drag-and-drop event of the web view as the page receives it.
enum class DragDropKind { enter, over, drop, leave };
std::string drag_drop_event_json(DragDropKind kind, const std::vector<std::string>& paths, double x, double y);

// The picker's answer: the path as a JSON string, or null.
std::string folder_answer_json(const std::optional<std::string>& path);

}  // namespace quorvane
