// SHA-256 over bytes handed in piece by piece, through the crypto library's EVP interface (which
// uses the processor's hashing instructions where it has them).
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace quorvane {

class Sha256 {
 public:
  // Starts an empty digest; ready() tells whether that worked.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // False when this build of the library has no SHA-256 or no memory was left for it.
  bool ready() const { return ready_; }
  // Adds `size` bytes; false when the library fails (or the digest was never ready).
  bool update(const void* data, std::size_t size);
  // The digest of every byte added, as 64 lower-case hex digits; empty when the library fails.
  std::string finish_hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ready_ = false;
};

}  // namespace quorvane
