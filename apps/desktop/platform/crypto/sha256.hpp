// SHA-256 (OpenSSL's), fed piece by piece so that a file or a download is hashed as it streams
// past, and in one go for a text held whole.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace quorvel::platform::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  // Throws std::bad_alloc when OpenSSL cannot make a digest context.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything given; the hasher is spent after it.
  Sha256Digest finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

Sha256Digest sha256(std::string_view bytes);
// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace quorvel::platform::crypto
