// The answer to one command call and the one-shot responder that carries it back to the page.
#pragma once

#include <functional>
#include <string>

namespace quorvane {

// One answer: on success the result's compact JSON text; on failure the message text.
struct CommandReply {
  bool ok;
  std::string body;
};

// Called exactly once per call, from any thread (the long-running commands answer from their
// worker). It must not block; a responder that throws is contained.
using Responder = std::function<void(CommandReply)>;

}  // namespace quorvane
