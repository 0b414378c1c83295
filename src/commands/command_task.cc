#include "commands/command_task.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

#include "records/json_messages.h"

namespace quorvane {

namespace {

std::atomic<std::uint64_t> next_task_number{1};

// The fault carried by the current exception, in one line: its text is quoted with line breaks,
// quotes and invisible characters escaped.
std::string describe_fault(std::string subject) {
  try {
    throw;
  } catch (const std::exception& e) {
    return subject + " faulted with message " + json_detail::quoted_for_message(e.what());
  } catch (...) {
    return subject + " faulted";
  }
}

// One worker's call: the work and the responder, shared so that a thread that cannot start
// leaves the responder with the caller.
struct PendingTask {
  std::uint64_t number;
  std::string failure_prefix;
  std::function<CommandReply()> task;
  Responder respond;
};

void run_pending(const std::shared_ptr<PendingTask>& pending) {
  CommandReply reply{false, {}};
  try {
    reply = pending->task();
  } catch (...) {
    reply = {false, pending->failure_prefix + describe_fault("task " + std::to_string(pending->number))};
  }
  // The job's references (the shared state among them) go before the answer does.
  try {
    pending->task = nullptr;
  } catch (...) {
  }
  deliver_reply(pending->respond, std::move(reply));
}

}  // namespace

void deliver_reply(const Responder& respond, CommandReply reply) {
  try {
    respond(std::move(reply));
  } catch (...) {
    // The answer is the shell's to carry; its failure must not end the caller.
  }
}

CommandReply run_inline(std::string_view command, const std::function<CommandReply()>& body) {
  try {
    return body();
  } catch (...) {
    return {false, describe_fault("command " + std::string(command))};
  }
}

void start_worker(std::string failure_prefix, std::function<CommandReply()> task, Responder respond) {
  auto pending = std::make_shared<PendingTask>(
      PendingTask{next_task_number.fetch_add(1), std::move(failure_prefix), std::move(task), std::move(respond)});
  try {
    std::thread([pending] { run_pending(pending); }).detach();
  } catch (const std::exception& e) {
    deliver_reply(pending->respond, {false, pending->failure_prefix + "task " + std::to_string(pending->number) +
                                                " could not start: " + e.what()});
  }
}

}  // namespace quorvane
