/*
 * Runs test programs as child processes: exec_child puts each forked child in a process group of
 * its own, applies its environment changes and replaces it with the program, so a kill of the
 * negative pid reaches the child and whatever it started. run_child joins the child's standard
 * output and error into one pipe and reads it while polling every 100 ms until the child exits or
 * the deadline passes. start_child and stop_child split the same launch into a start and a later
 * group kill plus reap. eventually polls a predicate until a deadline.
 */
#include "shell/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace quorvane::testing {

namespace {

[[noreturn]] void exec_child(const ChildLaunch& launch) {
  setpgid(0, 0);
  for (const auto& [name, value] : launch.env) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // execv does no PATH search, so argv[0] must be a path; reaching _exit means the exec failed,
  // and the parent then sees exit code 127.
  execv(argv[0], argv.data());
  _exit(127);
}

void drain(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // Stops on end of file (0) and on -1, which on the non-blocking pipe also means nothing is
    // there to read yet.
    if (n <= 0) return;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

ChildResult run_child(const ChildLaunch& launch) {
  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    exec_child(launch);
  }
  close(fds[1]);
  // Non-blocking, so drain returns once the pipe is empty instead of waiting for the child to
  // close its end.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(launch.timeoutSeconds);
  int status = 0;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The poll result is not used: it only waits up to 100 ms for output before draining and
    // checking whether the child has exited.
    poll(&p, 1, 100);
    drain(fds[0], result.output);
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  // Picks up output written between the last drain and the child's exit.
  drain(fds[0], result.output);
  kill(-pid, SIGKILL);  // helpers the child left behind
  close(fds[0]);
  result.exited = WIFEXITED(status);
  // A child killed on time-out ends by a signal, so exited is false and exitCode stays -1.
  result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

int start_child(const ChildLaunch& launch) {
  const pid_t pid = fork();
  if (pid == 0) exec_child(launch);
  return pid;
}

void stop_child(int pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool eventually(const std::function<bool()>& condition, int seconds, int poll_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Checks before each sleep and once more after the deadline, so a condition that becomes true
  // during the last sleep still counts.
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return condition();
}

}  // namespace quorvane::testing
