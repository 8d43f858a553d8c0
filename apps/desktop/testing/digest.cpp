/*
 * Hashes the input in one OpenSSL call and passes on only the bytes written, 32 for SHA-256.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include "text/ascii.hpp"

namespace quorvel::testing {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return platform::text::hex_lower(digest, size);
}

}  // namespace quorvel::testing
