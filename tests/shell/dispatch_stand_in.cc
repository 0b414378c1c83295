// Test-only stand-in of the command dispatch until the real one is on this branch.
#include <thread>

#include "commands/dispatch.h"

namespace quorvane {

// Answers only four command names, with fixed JSON. scan_directory answers from a detached thread
// after emitting scan progress 1/3, 2/3 and 3/3, so the events are posted before the answer. Any
// other name gets the not-found text and returns false.
bool dispatch_command(const SharedAppState&, const AppHandle& app, std::string_view command, std::string_view,
                      Responder respond) {
  if (command == "list_workspaces") {
    respond(CommandReply{true, "[]"});
    return true;
  }
  if (command == "create_workspace") {
    respond(CommandReply{true, R"({"id":"w"})"});
    return true;
  }
  if (command == "set_workspace_folder") {
    respond(CommandReply{true, R"({"id":"w"})"});
    return true;
  }
  if (command == "scan_directory") {
    std::thread([app, respond] {
      for (int i = 1; i <= 3; ++i) emit_progress(app, "scan", static_cast<std::uint64_t>(i), 3);
      respond(CommandReply{true, R"({"files":[]})"});
    }).detach();
    return true;
  }
  respond(CommandReply{false, "Command " + std::string(command) + " not found"});
  return false;
}

}  // namespace quorvane
