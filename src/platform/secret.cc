#include "platform/secret.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <memory>
#include <mutex>

#include "platform/errno_text.h"
#include "platform/file_move.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "platform/write_all.h"
#include "records/bytes.h"

namespace quorvane {
namespace {

// Also bound into the tag as associated data, so the marker cannot be swapped for another format's.
constexpr std::string_view kMarker = "qvsec1:";
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Keeps every length below INT_MAX for the EVP calls (Base64 grows by a third).
constexpr std::size_t kMaxPlainSize = 64u << 20;
constexpr const char* kKeyFileName = "secret.key";
constexpr const char* kProtectFailed = "无法保护 API Key：";
constexpr const char* kUnprotectFailed = "无法解密 API Key：";

using Key = std::array<unsigned char, kKeySize>;

struct KeyCache {
  std::mutex mutex;
  bool loaded = false;
  std::string folder;  // the folder the cached key came from
  Key key{};
  ~KeyCache() { OPENSSL_cleanse(key.data(), key.size()); }
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Result<std::string> key_folder() {
  if (const char* override_dir = ::getenv("QUORVANE_SECRET_DIR");
      override_dir != nullptr && override_dir[0] != '\0') {
    if (override_dir[0] != '/') return error("密钥文件夹的位置无效。");
    return std::string(override_dir);
  }
  const std::string config_home = absolute_env_path("XDG_CONFIG_HOME");
  if (!config_home.empty()) return join_path(config_home, kAppFolderName);
  const std::string home = absolute_env_path("HOME");
  if (!home.empty()) return join_path(join_path(home, ".config"), kAppFolderName);
  return error("无法确定密钥文件夹的位置。");
}

// True with `key` filled when the file exists and is sound; false when there is no file.
Result<bool> read_key_file(const std::string& path, Key& key) {
  const UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (f.get() < 0) {
    if (errno == ENOENT) return false;
    if (errno == ELOOP) return error("密钥文件是符号链接。");
    return error("无法读取密钥文件：" + errno_text(errno));
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return error("无法读取密钥文件：" + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return error("密钥文件不是普通文件。");
  // A key that another user could read or replace protects nothing: it is refused.
  if (st.st_uid != ::geteuid()) return error("密钥文件不属于当前用户。");
  if ((st.st_mode & 077) != 0) return error("密钥文件的权限过宽，应为仅本人可读写。");
  if (st.st_size != static_cast<off_t>(kKeySize)) return error("密钥文件已损坏。");
  std::size_t have = 0;
  while (have < kKeySize) {
    const ssize_t n = ::read(f.get(), key.data() + have, kKeySize - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error("无法读取密钥文件：" + errno_text(errno));
    if (n == 0) return error("密钥文件已损坏。");
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a fresh key under a temporary name and only then gives it the final name, which never
// replaces: a reader sees either no key file or a complete one. False when another process won.
Result<bool> create_key_file(const std::string& folder, const std::string& path, Key& key) {
  unsigned char suffix[8];
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
      RAND_bytes(suffix, sizeof suffix) != 1) {
    return error("无法生成随机数。");
  }
  std::string temp = join_path(folder, std::string(".") + kKeyFileName + ".");
  append_hex(temp, suffix, sizeof suffix);
  {
    UniqueFd f(::open(temp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (f.get() < 0) return error("无法写入密钥文件：" + errno_text(errno));
    auto fail = [&](int code) {
      ::unlink(temp.c_str());
      return error("无法写入密钥文件：" + errno_text(code));
    };
    if (::fchmod(f.get(), 0600) != 0) return fail(errno);  // whatever the umask
    if (const int code = write_all(f.get(), reinterpret_cast<const char*>(key.data()), kKeySize); code != 0) {
      return fail(code);
    }
    if (::fsync(f.get()) != 0) return fail(errno);
    // The close is checked: a failed close can lose what was written.
    if (::close(f.release()) != 0) return fail(errno);
  }
  const int code = move_file_no_replace_code(temp, path);
  if (code != 0) {
    ::unlink(temp.c_str());
    if (code == EEXIST) return false;
    return error("无法写入密钥文件：" + move_failure_text(code));
  }
  // Make the new name durable too; the key itself is already on disk.
  const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

Status load_key(const std::string& folder, Key& key) {
  if (Status made = make_private_folders(folder); !made.ok()) return error("无法创建密钥文件夹：" + made.message());
  const std::string path = join_path(folder, kKeyFileName);
  // Losing the creation race means reading the winner's file; a few rounds cover a file that
  // is removed again in between.
  for (int round = 0; round < 3; ++round) {
    ASSIGN_OR_RETURN(const bool found, read_key_file(path, key));
    if (found) return ok_status();
    ASSIGN_OR_RETURN(const bool made, create_key_file(folder, path, key));
    if (made) return ok_status();
  }
  return error("无法读取密钥文件：" + errno_text(ENOENT));
}

// Loads the key into the cache unless it already holds the key of the current folder.
// The caller holds the cache's mutex.
Status ensure_key(KeyCache& cache) {
  ASSIGN_OR_RETURN(const std::string folder, key_folder());
  if (cache.loaded && cache.folder == folder) return ok_status();
  Key fresh{};
  const Status loaded = load_key(folder, fresh);
  if (loaded.ok()) {
    cache.key = fresh;
    cache.folder = folder;
    cache.loaded = true;
  }
  OPENSSL_cleanse(fresh.data(), fresh.size());
  return loaded;
}

std::string base64_encode(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(bytes(out), reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict Base64 (padded, no white space); false on anything else.
bool base64_decode(std::string_view text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return false;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++padding;
    } else if (!alphabet || padding > 0) {
      return false;
    }
  }
  out.assign(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(bytes(out), bytes(text), static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return false;
  out.resize(out.size() - padding);
  return true;
}

Result<std::string> seal(const Key& key, std::string_view plain) {
  if (plain.size() > kMaxPlainSize) return error("文本过长。");
  std::string blob(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = bytes(blob);
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return error("无法生成随机数。");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kMarker),
                              static_cast<int>(kMarker.size())) == 1;
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(plain), static_cast<int>(plain.size())) ==
             1 &&
         static_cast<std::size_t>(len) == plain.size();
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), tag, &len) == 1 && len == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return error("加密失败。");
  return std::string(kMarker) + base64_encode(blob);
}

Result<std::string> open_sealed(const Key& key, std::string_view stored) {
  if (!is_protected_secret(stored)) return error("不是受保护的文本。");
  std::string blob;
  if (!base64_decode(stored.substr(kMarker.size()), blob) || blob.size() < kNonceSize + kTagSize) {
    return error("数据已损坏。");
  }
  const std::size_t cipher_size = blob.size() - kNonceSize - kTagSize;
  const unsigned char* nonce = bytes(blob);
  const unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = bytes(blob) + kNonceSize + cipher_size;
  std::string plain(cipher_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx != nullptr &&
            EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kMarker),
                              static_cast<int>(kMarker.size())) == 1;
  if (ok && cipher_size > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, cipher, static_cast<int>(cipher_size)) ==
             1 &&
         static_cast<std::size_t>(len) == cipher_size;
  }
  ok = ok &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return error("数据已损坏，或不是用本机的密钥保护的。");
  }
  return plain;
}

}  // namespace

bool is_protected_secret(std::string_view stored) {
  return stored.substr(0, kMarker.size()) == kMarker;
}

Result<std::string> protect_secret(std::string_view plain) {
  KeyCache& cache = key_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const Status ready = ensure_key(cache);
  if (!ready.ok()) return error(kProtectFailed + ready.message());
  Result<std::string> sealed = seal(cache.key, plain);
  if (!sealed.ok()) return error(kProtectFailed + sealed.message());
  return sealed;
}

Result<std::string> unprotect_secret(std::string_view stored) {
  // A text that cannot be ours needs no key, and must not create one.
  if (!is_protected_secret(stored))
    return error(std::string(kUnprotectFailed) + "不是受保护的文本。");
  KeyCache& cache = key_cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const Status ready = ensure_key(cache);
  if (!ready.ok()) return error(kUnprotectFailed + ready.message());
  Result<std::string> plain = open_sealed(cache.key, stored);
  if (!plain.ok()) return error(kUnprotectFailed + plain.message());
  return plain;
}

}  // namespace quorvane
