// Permission bits as tests see them, and a umask set for one test.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace quorvane::testing {

// The permission bits of `path` itself (a link is not followed); -1 when it cannot be seen.
inline int file_mode(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the process's umask for one test and puts the old one back afterwards.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t old_;
};

}  // namespace quorvane::testing
