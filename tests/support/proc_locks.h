// The kernel's list of file locks, read without taking any: what a test sees of who holds what.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace quorvane::testing {

struct HeldLock {
  std::string kind;    // "FLOCK", "POSIX" (per process) or "OFDLCK" (per open file, pid -1)
  std::string access;  // "READ" or "WRITE"
  long pid = 0;
  std::string start, end;  // the range, as listed

  bool operator==(const HeldLock& o) const {
    return std::tie(kind, access, pid, start, end) == std::tie(o.kind, o.access, o.pid, o.start, o.end);
  }
};

namespace detail {

// One pass over the list. The kernel writes it a page at a time, so locks taken or dropped
// elsewhere between two pages can show an entry twice or not at all; a write lock, and any lock of
// one process on one range, is never really held twice, so such repeats are dropped.
inline std::vector<HeldLock> read_locks_on(ino_t inode) {
  std::vector<HeldLock> held;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string number, device;
    HeldLock l;
    in >> number >> l.kind;
    if (l.kind == "->") continue;  // a waiter
    std::string mode;
    in >> mode >> l.access >> l.pid >> device >> l.start >> l.end;
    const std::size_t colon = device.rfind(':');
    if (colon == std::string::npos || std::stoull(device.substr(colon + 1)) != inode) continue;
    const bool single = l.access == "WRITE" || l.kind == "POSIX";
    bool seen = false;
    for (const HeldLock& h : held) seen = seen || (single && h == l);
    if (!seen) held.push_back(l);
  }
  return held;
}

}  // namespace detail

// The locks granted (not waited for) on the file that `file` leads to; none when it cannot be
// seen. Read until two passes agree, so an entry lost between two pages is not taken for gone.
inline std::vector<HeldLock> locks_on(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  std::vector<HeldLock> last = detail::read_locks_on(st.st_ino);
  for (int pass = 0; pass < 20; ++pass) {
    std::vector<HeldLock> next = detail::read_locks_on(st.st_ino);
    if (next == last) break;
    last = std::move(next);
  }
  return last;
}

// How many of the locks on `file` are of `kind` and held by `pid` (any pid when 0).
inline int count_locks(const std::filesystem::path& file, const std::string& kind, long pid = 0) {
  int n = 0;
  for (const HeldLock& l : locks_on(file)) n += l.kind == kind && (pid == 0 || l.pid == pid);
  return n;
}

}  // namespace quorvane::testing
