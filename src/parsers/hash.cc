/*
 * Computes the SHA-256 of a regular file as hex by feeding 64 KiB reads into an incremental hasher
 * until end of file, with no size limit; each failure carries a prefix plus the OS or hasher
 * detail.
 */
#include "parsers/hash.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "parsers/file_io.h"
#include "platform/sha256.h"

namespace quorvane {

namespace {

constexpr std::size_t kReadBuffer = 65536;

}  // namespace

Result<std::string> sha256_file(const std::string& path) {
  auto file = parsers::open_regular_file(path);
  if (!file) return error("无法读取文件用于哈希计算：" + file.message());
  const int fd = file->fd.get();
  // Only a hint; its result is ignored, so hashing goes on when it fails.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256 sha;
  if (!sha.ready()) return error("计算哈希失败：SHA-256 is unavailable");
  // On the heap, so the 64 KiB buffer stays off the stack.
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadBuffer]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kReadBuffer);
    if (n < 0) {
      // An interrupted call read nothing; it is not a failed read.
      if (errno == EINTR) continue;
      return error("计算哈希失败：" + parsers::errno_text(errno));
    }
    if (n == 0) break;
    if (!sha.update(buffer.get(), static_cast<std::size_t>(n))) return error("计算哈希失败：SHA-256 update failed");
  }
  std::string hex = sha.finish_hex();
  // An empty digest counts as a failed finalisation.
  if (hex.empty()) return error("计算哈希失败：SHA-256 final failed");
  return hex;
}

}  // namespace quorvane
