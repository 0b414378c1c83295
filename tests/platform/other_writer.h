// Another program at work on a file while it is moved.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "platform/sha256.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

// What the other program does to the file.
enum class Edit {
  kAppend,             // 15 bytes added at the end
  kSameSizeTimesKept,  // the first 15 bytes overwritten, its access and modification times put back
};

constexpr std::string_view kEditBytes = "15 bytes edited";

// Applies `edit` to the file at `path` through a descriptor of its own, closed again; answers the
// file's content afterwards.
inline std::string edit_file(const std::string& path, Edit edit) {
  struct stat before {};
  ::stat(path.c_str(), &before);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (edit == Edit::kAppend ? O_APPEND : 0));
  if (fd >= 0) {
    if (edit == Edit::kAppend) {
      (void)!::write(fd, kEditBytes.data(), kEditBytes.size());
    } else {
      (void)!::pwrite(fd, kEditBytes.data(), kEditBytes.size(), 0);
    }
    ::close(fd);
  }
  if (edit == Edit::kSameSizeTimesKept) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  return read_file(path);
}

// True when the file system of the file at `path` grants it a read lease, by which a writer that
// holds it open is seen.
inline bool leases_granted(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool granted = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (fd >= 0) ::close(fd);  // closing lets the lease go
  return granted;
}

// The SHA-256 of `bytes` as the index records it.
inline std::string sha256_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish_hex();
}

}  // namespace quorvane::testing
