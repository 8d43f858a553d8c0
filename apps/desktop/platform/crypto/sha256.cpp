/*
 * Wraps one OpenSSL digest context, which the constructor starts, update() feeds and finish()
 * closes; the free functions take one string through those steps.
 */
#include "crypto/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "text/ascii.hpp"

namespace quorvel::platform::crypto {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const {
  EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // With the built-in SHA-256 only a failed allocation makes these fail.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;
// A moved-from hasher holds a null context, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // An empty piece cannot change the digest and may carry a null pointer, so it is not passed on.
  if (!bytes.empty()) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size);
  return digest;
}

std::string Sha256::finish_hex() {
  const Sha256Digest digest = finish();
  return text::hex_lower(digest.data(), digest.size());
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish_hex();
}

}  // namespace quorvel::platform::crypto
