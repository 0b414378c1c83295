// How a command body runs: inline with its faults contained, or on a worker thread of its own.
// Either way the call is answered exactly once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/command_reply.h"

namespace quorvane {

// Hands `reply` to the responder; a responder that throws is contained and not called again.
void deliver_reply(const Responder& respond, CommandReply reply);

// Runs a synchronous body on the calling thread. An exception that escapes it (the locks it
// unwound through stay poisoned) becomes the failure "command {name} faulted ...".
CommandReply run_inline(std::string_view command, const std::function<CommandReply()>& body);

// Starts `task` on a new thread of its own and returns at once; the reply is delivered from that
// thread. A task that ends by an exception is answered `failure_prefix` followed directly by a
// one-line description naming the task's number ("task 3 faulted with message \"...\""); a
// thread that cannot be started is answered the same way, from the calling thread.
void start_worker(std::string failure_prefix, std::function<CommandReply()> task, Responder respond);

}  // namespace quorvane
