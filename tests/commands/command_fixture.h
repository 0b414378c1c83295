// Drives dispatch_command as the shell does and waits for each call's one answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"
#include "support/recording_sink.h"
#include "support/store_fixture.h"

namespace quorvane::testing {

// One call in flight: its answer arrives once, from whichever thread answers.
struct PendingCall {
  bool handled = false;
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
  std::future<CommandReply> reply;

  // The answer; a failed test (and an empty reply) when none comes within a minute.
  CommandReply get() {
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {false, "<no answer>"};
    }
    return reply.get();
  }
};

class CommandFixture : public ::testing::Test {
 protected:
  ~CommandFixture() override {
    for (const auto& n : answer_counts_) EXPECT_LE(n->load(), 1) << "a call was answered twice";
  }

  PendingCall start(std::string_view command, std::string_view args, const AppHandle& app = {}) {
    return start_with(store.state, command, args, app);
  }

  PendingCall start_with(const SharedAppState& state, std::string_view command, std::string_view args,
                         const AppHandle& app = {}) {
    auto promise = std::make_shared<std::promise<CommandReply>>();
    PendingCall call;
    call.reply = promise->get_future();
    auto answers = call.answers;
    answer_counts_.push_back(answers);
    call.handled = dispatch_command(state, app, command, args, [promise, answers](CommandReply r) {
      if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
    });
    return call;
  }

  CommandReply call(std::string_view command, std::string_view args, const AppHandle& app = {}) {
    return start(command, args, app).get();
  }

  // The answer's body, failing the test when the call did not succeed.
  std::string ok_body(std::string_view command, std::string_view args, const AppHandle& app = {}) {
    CommandReply r = call(command, args, app);
    EXPECT_TRUE(r.ok) << command << " " << args << ": " << r.body;
    return r.body;
  }

  StoreFixture store;
  RecordingSink sink;

 private:
  std::vector<std::shared_ptr<std::atomic<int>>> answer_counts_;
};

}  // namespace quorvane::testing
