// The single entry of the page's named commands: matches the name, decodes the arguments by key,
// runs the body (inline, or on a worker of its own for the long-running commands) and answers
// the call exactly once.
#pragma once

#include <string_view>

#include "commands/command_reply.h"
#include "jobs/progress.h"
#include "state/app_state.h"

namespace quorvane {

// Handles one call. Answers every call once: a name outside the table is answered
// "Command {name} not found" and the function returns false; true for every name of the table.
bool dispatch_command(const SharedAppState& state, const AppHandle& app, std::string_view command,
                      std::string_view args_json, Responder respond);

}  // namespace quorvane
