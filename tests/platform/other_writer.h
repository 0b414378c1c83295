// Another program at work on a file while it is moved.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/move_entries.h"
#include "platform/sha256.h"
#include "platform/unique_fd.h"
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

// A writer whose open found a file right before it was set aside (set_aside_names), while its
// mover holds the read lease: its open for writing has broken the lease, and it writes `bytes` to
// the file, wherever the file then stands, once the open gets through.
class WriterAtSetAside {
 public:
  WriterAtSetAside(int dir, std::string bytes) {
    const std::vector<std::string> aside = set_aside_names(dir);
    if (aside.size() != 1) return;
    found_ = UniqueFd(::openat(dir, aside[0].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (found_.get() < 0) return;
    const std::string reopen = "/proc/self/fd/" + std::to_string(found_.get());
    // Refused at once, the lease still held: the break has begun, so the mover's next look sees it
    // whichever of the two threads runs first.
    const UniqueFd at_once(::open(reopen.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (at_once.get() >= 0 || errno != EWOULDBLOCK) return;
    started_ = true;
    writer_ = std::thread([this, reopen, bytes = std::move(bytes)] {
      const UniqueFd fd(::open(reopen.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      written_ = fd.get() >= 0 && ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      ended_.store(true);
    });
  }
  ~WriterAtSetAside() { finish(); }
  WriterAtSetAside(const WriterAtSetAside&) = delete;
  WriterAtSetAside& operator=(const WriterAtSetAside&) = delete;

  // True when the writer found exactly one set-aside file and its open waited on the lease.
  bool started() const { return started_; }
  // True once the writer's open got through and it wrote, within `wait`.
  bool ended_within(std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!ended_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ended_.load();
  }
  // Waits for the write; true when every byte was written.
  bool finish() {
    if (writer_.joinable()) writer_.join();
    return written_;
  }

 private:
  UniqueFd found_;
  bool started_ = false;
  bool written_ = false;
  std::atomic<bool> ended_{false};
  std::thread writer_;
};

// The SHA-256 of `bytes` as the index records it.
inline std::string sha256_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish_hex();
}

}  // namespace quorvane::testing
