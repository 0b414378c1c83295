/*
 * Decodes the page's bridge messages and builds the JSON text the shell sends back. Incoming text
 * is parsed without exceptions, so malformed JSON becomes a non-object and is refused. Checks run
 * in a fixed order: token, then kind, then the call's fields; the first failing check sets the
 * error message. Outgoing JSON is assembled by appending text directly.
 */
#include "shell/bridge_message.h"

#include <nlohmann/json.hpp>

#include "records/json.h"

namespace quorvane {

Result<BridgeCall> decode_bridge_message(std::string_view text, std::string_view token) {
  // With exceptions off, a parse failure gives a discarded value whose is_object() is false.
  const nlohmann::json msg = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!msg.is_object()) return error("bridge message is not a JSON object");
  // find neither inserts nor throws on a missing key; null stands for a missing key.
  const auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
  };
  const nlohmann::json* tok = field("token");
  // The token must match exactly. It is checked before the kind, so a message from another frame
  // gets the token error whatever else it holds.
  if (tok == nullptr || !tok->is_string() || tok->get_ref<const std::string&>() != token) {
    return error("bridge message without the bridge's token");
  }
  const nlohmann::json* kind = field("kind");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "invoke") {
    return error("bridge message of an unknown kind");
  }
  const nlohmann::json* id = field("id");
  const nlohmann::json* cmd = field("cmd");
  const nlohmann::json* args = field("args");
  // The id must be a non-negative integer: -1 and 1.0 are refused. args must be a JSON string
  // holding JSON text, not an object; it is kept undecoded for the command to parse.
  if (id == nullptr || !id->is_number_unsigned() || cmd == nullptr || !cmd->is_string() || args == nullptr ||
      !args->is_string()) {
    return error("bridge call without id, cmd or args");
  }
  return BridgeCall{id->get<std::uint64_t>(), cmd->get<std::string>(), args->get<std::string>()};
}

// This never fails: any unexpected shape just leaves the title unset.
FolderPickerOptions decode_folder_picker_options(std::string_view args_json) {
  FolderPickerOptions out;
  const nlohmann::json args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return out;
  auto options = args.find("options");
  if (options == args.end() || !options->is_object()) return out;
  auto title = options->find("title");
  if (title != options->end() && title->is_string()) out.title = title->get<std::string>();
  return out;
}

namespace {

void append_position(std::string& out, double x, double y) {
  out += ",\"position\":{\"x\":";
  append_json_f64(out, x);
  out += ",\"y\":";
  append_json_f64(out, y);
  out += '}';
}

void append_paths(std::string& out, const std::vector<std::string>& paths) {
  out += ",\"paths\":";
  serialize_array(out, paths, append_json_string);
}

}  // namespace

// kNames is indexed by the enum's value, so its order must follow the declaration. Paths go only
// on enter and drop, and a position on every kind but leave, so leave gives just {"type":"leave"}.
std::string drag_drop_event_json(DragDropKind kind, const std::vector<std::string>& paths, double x, double y) {
  static constexpr const char* kNames[] = {"enter", "over", "drop", "leave"};
  std::string out = "{\"type\":\"";
  out += kNames[static_cast<int>(kind)];
  out += '"';
  if (kind == DragDropKind::enter || kind == DragDropKind::drop) append_paths(out, paths);
  if (kind != DragDropKind::leave) append_position(out, x, y);
  out += '}';
  return out;
}

// With no path, the answer is the JSON literal null rather than a string.
std::string folder_answer_json(const std::optional<std::string>& path) {
  return path ? to_json(append_json_string, *path) : "null";
}

}  // namespace quorvane
