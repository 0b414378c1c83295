/*
 * Finds helper programs, runs them with their output captured in a log file, and attaches image
 * files to free loop devices. run_program forks and execs a program with stdin from /dev/null and
 * stdout and stderr in the log, waits for it, and turns any end but status 0 into a reason built
 * from the log's last non-blank line. attach_loop asks /dev/loop-control for a free device number
 * and configures that device over the image, trying again when another process takes the device
 * first.
 */
#include "support/disk_tools.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/errno_text.h"

namespace quorvane::testing {
namespace {

// The last line `program` wrote to `log`, for a reason.
std::string last_line(const std::string& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line)) {
    // Blank and whitespace-only lines are skipped, so a trailing empty line does not hide the
    // message above it; an unreadable or empty log gives "".
    if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
  }
  return last;
}

}  // namespace

std::string find_program(const std::string& name) {
  // A name holding a slash is only checked as given, never searched for.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string dirs = ::getenv("PATH") ? ::getenv("PATH") : "";
  // The system folders come after PATH, so a copy on PATH wins; empty entries are skipped below
  // rather than taken as the current folder.
  dirs += ":/usr/sbin:/sbin";
  std::stringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string run_program(const std::vector<std::string>& argv, const std::string& log, int keep_fd) {
  std::vector<char*> args;
  // The pointers point into `argv`'s own strings, which outlive the exec; execv needs the null at
  // the end.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || null_in < 0) {
    const int code = errno;
    if (out >= 0) ::close(out);
    if (null_in >= 0) ::close(null_in);
    return "cannot open " + log + ": " + errno_text(code);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(null_in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // This runs in the child only, so clearing close-on-exec keeps `keep_fd` across exec without
    // touching the parent's flag.
    if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Saved before the closes below can overwrite errno.
  const int fork_code = errno;
  ::close(out);
  ::close(null_in);
  if (child < 0) return "fork failed: " + errno_text(fork_code);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  const std::string how =
      WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "ended by a signal";
  // For example, mkfs.ext4 ending with status 1 gives "…/mkfs.ext4 failed (exit status 1): " and
  // the log's last line.
  return argv[0] + " failed (" + how + "): " + last_line(log);
}

int attach_loop(const std::string& image, std::string& device, std::string& reason) {
  const int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  int answer = -1;
  if (ctl < 0 || backing < 0) {
    reason = "a loop device is needed: " + errno_text(errno);
  }
  // Up to 8 tries; when either open failed, `reason` is already set and the loop does not run.
  for (int attempt = 0; answer < 0 && reason.empty() && attempt < 8; ++attempt) {
    const int number = ::ioctl(ctl, LOOP_CTL_GET_FREE);
    if (number < 0) {
      reason = "no free loop device: " + errno_text(errno);
      break;
    }
    device = "/dev/loop" + std::to_string(number);
    const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      reason = "cannot open " + device + ": " + errno_text(errno);
      break;
    }
    struct loop_config config {};
    config.fd = static_cast<unsigned>(backing);
    // With autoclear the kernel detaches the device once its last descriptor closes.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    ::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
    if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
      answer = fd;
    } else {
      const int code = errno;
      ::close(fd);
      // EBUSY means another process configured this number between LOOP_CTL_GET_FREE and
      // LOOP_CONFIGURE, so a new free number is asked for.
      if (code != EBUSY) reason = "cannot attach " + device + ": " + errno_text(code);  // EBUSY: taken meanwhile
    }
  }
  if (answer < 0 && reason.empty()) reason = "no loop device stayed free";
  if (ctl >= 0) ::close(ctl);
  // The configured device keeps its own hold on the file, so closing `backing` leaves it attached.
  if (backing >= 0) ::close(backing);
  return answer;
}

}  // namespace quorvane::testing
