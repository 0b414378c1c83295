// The kernel's list of file locks, read without taking any: what a test sees of who holds what.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvane::testing {

struct HeldLock {
  std::string kind;    // "FLOCK", "POSIX" (per process) or "OFDLCK" (per open file, pid -1)
  std::string access;  // "READ" or "WRITE"
  long pid = 0;
};

// The locks granted (not waited for) on the file that `file` leads to; none when it cannot be seen.
inline std::vector<HeldLock> locks_on(const std::filesystem::path& file) {
  std::vector<HeldLock> held;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return held;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, kind, mode, access, device;
    long pid = 0;
    in >> number >> kind;
    if (kind == "->") continue;  // a waiter
    in >> mode >> access >> pid >> device;
    const std::size_t colon = device.rfind(':');
    if (colon == std::string::npos || std::stoull(device.substr(colon + 1)) != st.st_ino) continue;
    held.push_back({kind, access, pid});
  }
  return held;
}

// How many of the locks on `file` are of `kind` and held by `pid` (any pid when 0).
inline int count_locks(const std::filesystem::path& file, const std::string& kind, long pid = 0) {
  int n = 0;
  for (const HeldLock& l : locks_on(file)) n += l.kind == kind && (pid == 0 || l.pid == pid);
  return n;
}

}  // namespace quorvane::testing
