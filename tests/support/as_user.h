// Work done as a normal desktop user, not as root: in a forked child that drops to an
// unprivileged uid and gid before it starts.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

// A user of the tests: its uid, its primary gid and the further groups it belongs to.
struct TestUser {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

constexpr uid_t kUserUid = 4242;       // the one running the program
constexpr uid_t kOtherUid = 4343;      // another user, whose files the first may reach
constexpr gid_t kSharedGroup = 5000;   // a group both belong to
inline const TestUser kDesktopUser{kUserUid, kUserUid, {kSharedGroup}};

// Why work cannot be run as another user here, or empty when it can.
inline std::string as_user_skip_reason() { return ::geteuid() == 0 ? "" : "dropping to another user needs root"; }

// Runs `work` in a child process with the identity of `user`; answers what `work` answered, or
// nothing when the child could not drop its privileges or did not end normally.
inline std::optional<int> run_as_user(const TestUser& user, const std::function<int()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    int answer = 0;
    const bool dropped = ::setgroups(user.groups.size(), user.groups.data()) == 0 &&
                         ::setresgid(user.gid, user.gid, user.gid) == 0 &&
                         ::setresuid(user.uid, user.uid, user.uid) == 0 && ::geteuid() == user.uid;
    if (dropped) answer = work();
    const bool sent = dropped && ::write(pipe_fds[1], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  int answer = 0;
  const bool got = child > 0 && ::read(pipe_fds[0], &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer);
  ::close(pipe_fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace quorvane::testing
