// The content-security-policy source token of a script: 'sha256-<base64 of its SHA-256>'.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace quorvel::app::test {

inline std::string sha256_token(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  b64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, size));
  return "'sha256-" + b64 + "'";
}

}  // namespace quorvel::app::test
