// The content-security-policy source token of a script: 'sha256-<base64 of its SHA-256>'.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "crypto/sha256.hpp"

namespace quorvel::app::test {

inline std::string sha256_token(std::string_view text) {
  const auto digest = platform::crypto::sha256(text);
  std::string b64(64, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest.data(),
                             static_cast<int>(digest.size())));
  return "'sha256-" + b64 + "'";
}

}  // namespace quorvel::app::test
