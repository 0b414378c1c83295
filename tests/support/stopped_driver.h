// A disk whose user-space driver stops answering, as a hung stick or network share does: the
// driver's process stopped, and let go on again however the test ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quorvane::testing {

// The process of the FUSE driver serving `mount_path`: the one whose command line names it; -1
// when none does.
inline pid_t driver_of(const std::string& mount_path) {
  for (const auto& process : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(process.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(mount_path) != std::string::npos && cmdline.find("fuse") != std::string::npos) {
      return static_cast<pid_t>(std::stol(pid));
    }
  }
  return -1;
}

class StoppedDriver {
 public:
  explicit StoppedDriver(pid_t pid) : pid_(pid) { stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  ~StoppedDriver() { resume(); }
  StoppedDriver(const StoppedDriver&) = delete;
  StoppedDriver& operator=(const StoppedDriver&) = delete;
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

}  // namespace quorvane::testing
