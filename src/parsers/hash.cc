#include "parsers/hash.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

#include "parsers/file_io.h"
#include "records/bytes.h"

namespace quorvane {

namespace {

constexpr std::size_t kReadBuffer = 65536;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The digest is looked up once: a lookup for every file costs a small file's scan a share of
// its time. Null when this build of the library has none, which then fails each call.
const EVP_MD* sha256_digest() {
  static const EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

std::string lower_hex(const unsigned char* bytes, unsigned int n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 2);
  append_hex(out, bytes, n);
  return out;
}

}  // namespace

Result<std::string> sha256_file(const std::string& path) {
  auto file = parsers::open_regular_file(path);
  if (!file) return error("无法读取文件用于哈希计算：" + file.message());
  const int fd = file->fd.get();
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = sha256_digest();
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    return error("计算哈希失败：SHA-256 is unavailable");
  }
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadBuffer]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kReadBuffer);
    if (n < 0) {
      // An interrupted call read nothing; it is not a failed read.
      if (errno == EINTR) continue;
      return error("计算哈希失败：" + parsers::errno_text(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
      return error("计算哈希失败：SHA-256 update failed");
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return error("计算哈希失败：SHA-256 final failed");
  }
  return lower_hex(digest, length);
}

}  // namespace quorvane
