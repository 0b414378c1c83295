/*
 * Routes one named call from the page to its command body. A constant table pairs each of its 16
 * names with the argument keys it decodes and a lambda that calls the command. The helpers
 * `answer`, `answer_list` and `answer_text` turn that command's Result into a CommandReply: a
 * success flag plus either JSON or the error message. `dispatch_command` finds the row by name,
 * then either hands it to `start_worker` or runs it on the calling thread through `run_inline`.
 * Both paths answer through `deliver_reply`.
 */
#include "commands/dispatch.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_row.h"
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
using namespace command_row;

// A failed Result passes its message through with false; on success `writer` appends the value's
// JSON to an empty string, which becomes the reply text.
template <typename T, typename W>
CommandReply answer(Result<T> result, W writer) {
  if (!result.ok()) return {false, result.message()};
  std::string out;
  writer(out, result.value());
  return {true, std::move(out)};
}

// Like `answer`, but each element is written by `writer` inside one JSON array built by
// `serialize_array`.
template <typename T, typename W>
CommandReply answer_list(Result<std::vector<T>> result, W writer) {
  if (!result.ok()) return {false, result.message()};
  std::string out;
  serialize_array(out, result.value(), writer);
  return {true, std::move(out)};
}

// A body that writes its own JSON answer.
CommandReply answer_text(Result<std::string> json) {
  // The body has already produced the final JSON, so on success the string is moved out without
  // being serialized again.
  if (!json.ok()) return {false, json.message()};
  return {true, std::move(json).value()};
}

// The keys of each row in decoding order: the state before or after the keys as each command
// takes it; the long-running commands decode inside their task.
constexpr Row kCommands[] = {
    row<State>("list_workspaces",
               [](const auto& c) { return answer_list(list_workspaces(st(c)), serialize_workspace); }),
    row<Text<"name">, State>(
        "create_workspace",
        [](const auto& c) { return answer(create_workspace(st(c), arg<"name">(c)), serialize_workspace); }),
    row<State>("create_demo_workspace",
               [](const auto& c) { return answer(create_demo_workspace(st(c)), serialize_workspace); }),
    row<Text<"workspaceId">, Text<"rootPath">, State>(
        "set_workspace_folder",
        [](const auto& c) {
          return answer(set_workspace_folder(st(c), arg<"workspaceId">(c), arg<"rootPath">(c)), serialize_workspace);
        }),
    row<Text<"workspaceId">, Text<"template">, State>(
        "set_workspace_naming_template",
        [](const auto& c) {
          return answer(set_workspace_naming_template(st(c), arg<"workspaceId">(c), arg<"template">(c)),
                        serialize_workspace);
        }),
    row<State, Text<"workspaceId">>(
        "list_files", [](const auto& c) { return answer_text(list_files(st(c), arg<"workspaceId">(c))); }),
    task<App, State, Text<"workspaceId">>(
        "scan_directory", "扫描任务失败：",
        [](const auto& c) {
          // Rows made with `task` carry a second text, the failure prefix. `start_worker` puts it
          // before the fault description when the job throws or its thread cannot start.
          return answer(run_scan_job(arg<"state">(c), arg<"app">(c), arg<"workspaceId">(c)), serialize_scan_result);
        }),
    task<App, State, Text<"workspaceId">, OptionalTextList<"fileIds">>(
        "analyze_files", "分析任务失败：",
        [](const auto& c) {
          return answer(run_analysis_job(arg<"state">(c), arg<"app">(c), arg<"workspaceId">(c), arg<"fileIds">(c)),
                        serialize_analyze_result);
        }),
    row<Text<"fileId">, Patch<"patch">, State>(
        "update_analysis",
        [](const auto& c) {
          return answer(update_analysis(st(c), arg<"fileId">(c), arg<"patch">(c)), serialize_file_record);
        }),
    row<State, Text<"workspaceId">, TextList<"fileIds">, Flag<"moveFiles">>(
        "preview_transaction",
        [](const auto& c) {
          return answer(preview_transaction(st(c), arg<"workspaceId">(c), arg<"fileIds">(c), arg<"moveFiles">(c)),
                        serialize_preview);
        }),
    task<State, Text<"workspaceId">, Text<"previewId">>(
        "execute_transaction", "整理任务失败：",
        [](const auto& c) {
          return answer(run_execute_job(arg<"state">(c), arg<"workspaceId">(c), arg<"previewId">(c)),
                        serialize_transaction_result);
        }),
    task<State, Text<"workspaceId">>(
        "undo_last_transaction", "撤销任务失败：",
        [](const auto& c) {
          return answer(run_undo_job(arg<"state">(c), arg<"workspaceId">(c)), serialize_transaction_result);
        }),
    row<State, OptionalText<"workspaceId">>(
        "list_activity",
        [](const auto& c) {
          return answer_list(list_activity(st(c), arg<"workspaceId">(c)), serialize_activity_entry);
        }),
    row<State>("get_settings", [](const auto& c) { return answer(get_settings(st(c)), serialize_settings); }),
    row<SettingsObject<"settings">, State>(
        "save_settings",
        [](const auto& c) { return answer(save_settings(st(c), arg<"settings">(c)), serialize_settings); }),
    // No body of its own: one exchange of the flag, no lock, true whether or not a job runs.
    row<State>("cancel_job",
               [](const auto& c) {
                 // A single atomic exchange that takes no lock, so it returns at once even while a
                 // job holds the locks.
                 st(c).cancelFlag.exchange(true);
                 return CommandReply{true, "true"};
               }),
};

// A linear scan of the table; the first row whose name matches is used, and an unknown name gives
// null.
const Row* find_row(std::string_view name) {
  for (const Row& r : kCommands) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// The arguments as the page sent them; nothing when the text is not JSON.
std::optional<ordered_json> parse_args(std::string_view text) {
  // With no callback and exceptions turned off, malformed text yields a discarded value instead of
  // throwing. `ordered_json` keeps the keys in the order they were sent.
  ordered_json value = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Parsing happens here, so for task rows it runs on the worker thread. A non-JSON text reaches the
// row's decoders as an empty optional.
CommandReply run_row(const Row& r, const SharedAppState& state, const AppHandle& app, std::string_view args_json) {
  const std::optional<ordered_json> args = parse_args(args_json);
  return r.run(CallInput{r.name, args, state, app});
}

}  // namespace

bool dispatch_command(const SharedAppState& state, const AppHandle& app, std::string_view command,
                      std::string_view args_json, Responder respond) {
  const Row* found = find_row(command);
  if (found == nullptr) {
    // Unknown names are answered on the calling thread before anything runs.
    deliver_reply(respond, {false, "Command " + std::string(command) + " not found"});
    return false;
  }
  // A non-null failure prefix is what marks a long-running row.
  if (found->workerFailure != nullptr) {
    start_worker(
        found->workerFailure,
        [found, state, app, args = std::string(args_json)] { return run_row(*found, state, app, args); },
        std::move(respond));
    return true;
  }
  // Capturing by reference is enough here because `run_inline` runs the body before returning. An
  // exception from it becomes "command {name} faulted ...".
  deliver_reply(respond, run_inline(found->name, [&] { return run_row(*found, state, app, args_json); }));
  return true;
}

}  // namespace quorvane
