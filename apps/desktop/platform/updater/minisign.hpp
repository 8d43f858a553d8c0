// Minisign signatures checked with OpenSSL's Ed25519 and BLAKE2b-512.
//
// A public-key file is an untrusted comment line and a line of base64 holding "Ed", an 8-byte key
// id and the 32-byte Ed25519 key. A signature file is an untrusted comment line, a line of
// base64 holding the algorithm ("ED": the signature covers the file's BLAKE2b-512 digest, made
// with plain Ed25519; "Ed": the legacy form, covering the file itself), the key id and the
// 64-byte signature, then a trusted comment line and the global signature, which covers the
// signature and the trusted comment together so that the comment cannot be swapped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvel::platform::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // "ED": the signature covers the BLAKE2b-512 digest of the file.
  bool prehashed = true;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: the 8 bytes read as a little-endian number, in upper-case
// hexadecimal without leading zeros.
std::string key_id_text(const KeyId& id);

// Standard base64 with padding, nothing else allowed (no white space, no line breaks).
std::expected<std::string, std::string> decode_base64(std::string_view text);

// A public-key file's text.
std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text);
// The base64 of a public-key file, as the updater settings carry it.
std::expected<PublicKey, std::string> decode_public_key(std::string_view base64);

// A signature file's text.
std::expected<Signature, std::string> parse_signature_file(std::string_view text);
// The base64 of a signature file, as the update feed carries it.
std::expected<Signature, std::string> decode_signature(std::string_view base64);

// Checks that `message` was signed by `key`: the key ids match, the signature verifies and the
// global signature over the trusted comment verifies. The error is a sentence of its own.
std::expected<void, std::string> verify_signature(const PublicKey& key, const Signature& signature,
                                                  std::string_view message);

}  // namespace quorvel::platform::updater
