#include "platform/sha256.h"

#include <openssl/evp.h>

#include "records/bytes.h"

namespace quorvane {

namespace {

// The digest is looked up once: a lookup for every file costs a small file's scan a share of
// its time. Null when this build of the library has none.
const EVP_MD* sha256_digest() {
  static const EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

}  // namespace

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  const EVP_MD* md = sha256_digest();
  ready_ = ctx_ && md != nullptr && EVP_DigestInit_ex(ctx_.get(), md, nullptr) == 1;
}

Sha256::~Sha256() = default;

bool Sha256::update(const void* data, std::size_t size) {
  return ready_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ready_ || EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) return {};
  ready_ = false;
  std::string out;
  out.reserve(static_cast<std::size_t>(length) * 2);
  append_hex(out, digest, length);
  return out;
}

}  // namespace quorvane
