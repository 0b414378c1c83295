#include "commands/dispatch.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_task.h"
#include "commands/demo_workspace.h"
#include "commands/naming_template_command.h"
#include "commands/settings_commands.h"
#include "commands/update_analysis.h"
#include "commands/workspace_commands.h"
#include "commands/workspace_folder.h"
#include "jobs/analysis_job.h"
#include "jobs/scan_job.h"
#include "records/json.h"
#include "transactions/execute.h"
#include "transactions/undo.h"

namespace quorvane {

namespace {

using nlohmann::ordered_json;

// What a command takes, in decoding order. kState and kApp come from the shell, never from the
// page's arguments; the other kinds are keys of the argument object.
enum class Arg { kState, kApp, kText, kOptionalText, kTextList, kOptionalTextList, kFlag, kPatch, kSettings };

struct Param {
  const char* key;
  Arg kind;
};

using ArgValue = std::variant<std::string, std::optional<std::string>, std::vector<std::string>,
                              std::optional<std::vector<std::string>>, bool, AnalysisPatch, Settings>;

// What a body is given: the shell's state and handle, and the decoded keys in table order.
struct Call {
  SharedAppState state;
  AppHandle app;
  std::vector<ArgValue> args;

  AppState& st() const { return *state; }
  template <typename T>
  const T& arg(std::size_t i) const {
    return std::get<T>(args[i]);
  }
  const std::string& text(std::size_t i) const { return arg<std::string>(i); }
};

using Body = CommandReply (*)(const Call&);

struct CommandRow {
  std::string_view name;
  std::vector<Param> args;
  const char* worker_failure;  // long-running commands only: the prefix of a fault's answer
  Body body;
};

template <typename T, typename W>
CommandReply answer(Result<T> result, W writer) {
  if (!result.ok()) return {false, result.message()};
  std::string out;
  writer(out, result.value());
  return {true, std::move(out)};
}

template <typename T, typename W>
CommandReply answer_list(Result<std::vector<T>> result, W writer) {
  if (!result.ok()) return {false, result.message()};
  std::string out;
  serialize_array(out, result.value(), writer);
  return {true, std::move(out)};
}

// A body that writes its own JSON answer.
CommandReply answer_text(Result<std::string> json) {
  if (!json.ok()) return {false, json.message()};
  return {true, std::move(json).value()};
}

const std::vector<CommandRow>& command_table() {
  static const std::vector<CommandRow> table = {
      {"list_workspaces", {{"state", Arg::kState}}, nullptr,
       [](const Call& c) { return answer_list(list_workspaces(c.st()), serialize_workspace); }},
      {"create_workspace", {{"name", Arg::kText}, {"state", Arg::kState}}, nullptr,
       [](const Call& c) { return answer(create_workspace(c.st(), c.text(0)), serialize_workspace); }},
      {"create_demo_workspace", {{"state", Arg::kState}}, nullptr,
       [](const Call& c) { return answer(create_demo_workspace(c.st()), serialize_workspace); }},
      {"set_workspace_folder", {{"workspaceId", Arg::kText}, {"rootPath", Arg::kText}, {"state", Arg::kState}}, nullptr,
       [](const Call& c) { return answer(set_workspace_folder(c.st(), c.text(0), c.text(1)), serialize_workspace); }},
      {"set_workspace_naming_template",
       {{"workspaceId", Arg::kText}, {"template", Arg::kText}, {"state", Arg::kState}},
       nullptr,
       [](const Call& c) {
         return answer(set_workspace_naming_template(c.st(), c.text(0), c.text(1)), serialize_workspace);
       }},
      {"list_files", {{"state", Arg::kState}, {"workspaceId", Arg::kText}}, nullptr,
       [](const Call& c) { return answer_text(list_files(c.st(), c.text(0))); }},
      {"scan_directory", {{"app", Arg::kApp}, {"state", Arg::kState}, {"workspaceId", Arg::kText}}, "扫描任务失败：",
       [](const Call& c) { return answer(run_scan_job(c.state, c.app, c.text(0)), serialize_scan_result); }},
      {"analyze_files",
       {{"app", Arg::kApp}, {"state", Arg::kState}, {"workspaceId", Arg::kText}, {"fileIds", Arg::kOptionalTextList}},
       "分析任务失败：",
       [](const Call& c) {
         return answer(run_analysis_job(c.state, c.app, c.text(0), c.arg<std::optional<std::vector<std::string>>>(1)),
                       serialize_analyze_result);
       }},
      {"update_analysis", {{"fileId", Arg::kText}, {"patch", Arg::kPatch}, {"state", Arg::kState}}, nullptr,
       [](const Call& c) {
         return answer(update_analysis(c.st(), c.text(0), c.arg<AnalysisPatch>(1)), serialize_file_record);
       }},
      {"preview_transaction",
       {{"state", Arg::kState}, {"workspaceId", Arg::kText}, {"fileIds", Arg::kTextList}, {"moveFiles", Arg::kFlag}},
       nullptr,
       [](const Call& c) {
         return answer(preview_transaction(c.st(), c.text(0), c.arg<std::vector<std::string>>(1), c.arg<bool>(2)),
                       serialize_preview);
       }},
      {"execute_transaction",
       {{"state", Arg::kState}, {"workspaceId", Arg::kText}, {"previewId", Arg::kText}},
       "整理任务失败：",
       [](const Call& c) {
         return answer(run_execute_job(c.state, c.text(0), c.text(1)), serialize_transaction_result);
       }},
      {"undo_last_transaction", {{"state", Arg::kState}, {"workspaceId", Arg::kText}}, "撤销任务失败：",
       [](const Call& c) { return answer(run_undo_job(c.state, c.text(0)), serialize_transaction_result); }},
      {"list_activity", {{"state", Arg::kState}, {"workspaceId", Arg::kOptionalText}}, nullptr,
       [](const Call& c) {
         return answer_list(list_activity(c.st(), c.arg<std::optional<std::string>>(0)), serialize_activity_entry);
       }},
      {"get_settings", {{"state", Arg::kState}}, nullptr,
       [](const Call& c) { return answer(get_settings(c.st()), serialize_settings); }},
      {"save_settings", {{"settings", Arg::kSettings}, {"state", Arg::kState}}, nullptr,
       [](const Call& c) { return answer(save_settings(c.st(), c.arg<Settings>(0)), serialize_settings); }},
      {"cancel_job", {{"state", Arg::kState}}, nullptr,
       [](const Call& c) {
         c.st().cancelFlag.exchange(true);
         return CommandReply{true, "true"};
       }},
  };
  return table;
}

const CommandRow* find_row(std::string_view name) {
  for (const CommandRow& row : command_table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The arguments as the page sent them; nothing when the text is not JSON.
std::optional<ordered_json> parse_args(std::string_view text) {
  ordered_json value = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string m = "invalid args `";
  m += key;
  m += "` for command `";
  m += command;
  m += "`: ";
  m += reason;
  return m;
}

Result<ArgValue> decode_present(Arg kind, const ordered_json& v) {
  auto wrap = [](auto decoded) -> Result<ArgValue> {
    if (!decoded.ok()) return std::move(decoded).take_error();
    return ArgValue(std::move(decoded).value());
  };
  switch (kind) {
    case Arg::kText: return wrap(decode_string_arg(v));
    case Arg::kOptionalText: {
      ASSIGN_OR_RETURN(std::string s, decode_string_arg(v));
      return ArgValue(std::optional<std::string>(std::move(s)));
    }
    case Arg::kTextList: return wrap(decode_string_list_arg(v));
    case Arg::kOptionalTextList: {
      ASSIGN_OR_RETURN(std::vector<std::string> list, decode_string_list_arg(v));
      return ArgValue(std::optional<std::vector<std::string>>(std::move(list)));
    }
    case Arg::kFlag: return wrap(decode_bool_arg(v));
    case Arg::kPatch: return wrap(decode_analysis_patch_arg(v));
    case Arg::kSettings: return wrap(decode_settings_arg(v));
    case Arg::kState:
    case Arg::kApp: break;
  }
  return error("unsupported argument kind");
}

// Decodes the row's arguments in table order into `call`; the refusal of the first that fails.
std::optional<std::string> decode_args(const CommandRow& row, const std::optional<ordered_json>& parsed, Call& call) {
  for (const Param& param : row.args) {
    if (param.kind == Arg::kApp) continue;
    if (param.kind == Arg::kState) {
      if (!call.state) return "state not managed for field `state` on command `" + std::string(row.name) + "`";
      continue;
    }
    const std::string command(row.name);
    if (!parsed) {
      return invalid_args(param.key, command,
                          "command " + command + " expected a value for key " + param.key +
                              " but the IPC call used a bytes payload");
    }
    const bool optional = param.kind == Arg::kOptionalText || param.kind == Arg::kOptionalTextList;
    const ordered_json* value = nullptr;
    if (parsed->is_object()) {
      auto it = parsed->find(param.key);
      if (it != parsed->end()) value = &*it;
    }
    if (value == nullptr || (optional && value->is_null())) {
      if (!optional) return invalid_args(param.key, command, "command " + command + " missing required key " + param.key);
      if (param.kind == Arg::kOptionalText) {
        call.args.emplace_back(std::optional<std::string>());
      } else {
        call.args.emplace_back(std::optional<std::vector<std::string>>());
      }
      continue;
    }
    Result<ArgValue> decoded = decode_present(param.kind, *value);
    if (!decoded.ok()) return invalid_args(param.key, command, decoded.message());
    call.args.push_back(std::move(decoded).value());
  }
  return std::nullopt;
}

CommandReply run_row(const CommandRow& row, const SharedAppState& state, const AppHandle& app,
                     std::string_view args_json) {
  Call call{state, app, {}};
  if (auto refusal = decode_args(row, parse_args(args_json), call)) return {false, std::move(*refusal)};
  return row.body(call);
}

}  // namespace

bool dispatch_command(const SharedAppState& state, const AppHandle& app, std::string_view command,
                      std::string_view args_json, Responder respond) {
  const CommandRow* row = find_row(command);
  if (row == nullptr) {
    deliver_reply(respond, {false, "Command " + std::string(command) + " not found"});
    return false;
  }
  if (row->worker_failure != nullptr) {
    start_worker(
        row->worker_failure,
        [row, state, app, args = std::string(args_json)] { return run_row(*row, state, app, args); },
        std::move(respond));
    return true;
  }
  deliver_reply(respond, run_inline(row->name, [&] { return run_row(*row, state, app, args_json); }));
  return true;
}

}  // namespace quorvane
