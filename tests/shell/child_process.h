// Runs a program as a child process with its own environment changes and a time-out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct ChildLaunch {
  std::vector<std::string> argv;
  // Each name set to its value, or removed when the value is absent.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  int timeoutSeconds = 60;
};

struct ChildResult {
  bool timedOut = false;
  bool exited = false;  // ended by exit (not by a signal)
  int exitCode = -1;
  std::string output;   // standard output and standard error together
};

// Starts the child in a process group of its own; on time-out (and after it ended) the group is killed.
ChildResult run_child(const ChildLaunch& launch);

// Starts the child without waiting; returns its pid (its own process group).
int start_child(const ChildLaunch& launch);
// Kills the child's process group and reaps the child.
void stop_child(int pid);

// A started child, stopped when this goes.
struct Running {
  int pid = -1;
  ~Running() { stop_child(pid); }
};

// True once `condition` holds, looked at every `poll_ms` for up to `seconds`.
bool eventually(const std::function<bool()>& condition, int seconds = 30, int poll_ms = 50);

}  // namespace quorvane::testing
