/*
 * Compares the SHA-256 code with known digests, then uses the one-shot sha256_hex as the reference
 * for the incremental hasher. A hasher takes data through update() calls and gives its digest from
 * finish_hex().
 */
#include "crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "text/ascii.hpp"

namespace quorvel::platform::crypto {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  // The third input has 56 bytes; one padding byte and the 8-byte length bring it to 65, one more
  // than a block holds.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks once padded.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input.size() << " bytes";
    const Sha256Digest raw = sha256(c.input);
    EXPECT_EQ(text::hex_lower(raw.data(), raw.size()), c.hex) << c.input.size() << " bytes";
  }
}

TEST(Sha256, PiecesOfAnySizeHashAsTheWhole) {
  std::string bytes;
  // 37 is odd, so the low byte takes all 256 values before repeating; i = 7 gives 259, stored as
  // 3.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 37));
  const std::string whole = sha256_hex(bytes);
  // Pieces that end inside, at and across the 64-byte block, and empty ones between them.
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 999u, 1000u}) {
    Sha256 hasher;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // substr shortens the last piece: with pieces of 7, the 143rd holds 6 bytes.
      hasher.update(std::string_view(bytes).substr(at, piece));
      hasher.update({});
    }
    EXPECT_EQ(hasher.finish_hex(), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, AMovedHasherKeepsWhatItWasGiven) {
  Sha256 first;
  first.update("ab");
  Sha256 second = std::move(first);
  second.update("c");
  EXPECT_EQ(second.finish_hex(), sha256_hex("abc"));
}

}  // namespace
}  // namespace quorvel::platform::crypto
