// A run of the transaction code in a child process that ends itself at a chosen step, as a crash
// or a power cut there would end the program.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "database/store.h"
#include "transactions/journal_steps.h"

namespace quorvane::testing {

// Runs `work` on its own connection to the store in a child process that kills itself at the
// `nth` step named `label`; answers whether the child was killed.
inline bool run_killed_at(const std::string& db_path, const std::string& label, int nth,
                          const std::function<void(Database&, const TransactionHooks&)>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    Result<Database> db = open_database(db_path);
    if (!db.ok()) ::_exit(3);
    int seen = 0;
    TransactionHooks hooks;
    hooks.after_step = [&](std::string_view what) {
      if (what == label && ++seen == nth) ::raise(SIGKILL);
    };
    work(*db, hooks);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace quorvane::testing
