// The single entry of the page's named commands: matches the name, decodes the arguments by key,
// runs the body (inline, or on a worker of its own for the four long-running commands) and answers
// the call exactly once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "jobs/progress.h"
#include "state/app_state.h"

namespace quorvane {

// One answer: on success the result's compact JSON text; on failure the message text.
struct CommandReply {
  bool ok;
  std::string body;
};

// Called exactly once per call, from any thread (the long-running commands answer from their
// worker). It must not block; a responder that throws is contained.
using Responder = std::function<void(CommandReply)>;

// Handles one call. Answers every call once: a name outside the table is answered
// "Command {name} not found" and the function returns false; true for the 16 names.
bool dispatch_command(const SharedAppState& state, const AppHandle& app, std::string_view command,
                      std::string_view args_json, Responder respond);

}  // namespace quorvane
