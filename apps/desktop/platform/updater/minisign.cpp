/*
 * Reads minisign public keys and signatures from text and checks a message against them. Both
 * parsers follow one path: split the text into lines, decode the base64 line, test its length and
 * algorithm letters, then copy fixed ranges into arrays, so a returned struct holds no view into
 * the input. The decode functions first undo an outer layer of base64 around the whole file.
 * Verification takes the two parsed structs and tests key id, message signature and comment
 * signature in that order; failures come back as text in std::expected.
 */
#include "updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace quorvel::platform::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Algorithm letters, key id and key make 42 bytes, which base64 writes as 56 characters without
// padding. The 74 bytes of a signature line take 100 characters, the last one "=".
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The lines of a file, each without its line break ("\n" or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text` and are good only while its buffer lives. A final line break adds
  // no empty line, but an empty line in the middle is kept and shifts the positions the parsers
  // read.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// `from` must hold at least N bytes, which is not tested here. The parsers compare the decoded
// size first: substr(10) of a 42-byte key leaves exactly 32.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<std::uint8_t, N>& to) {
  std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, to.begin());
}

bool ed25519_verifies(const std::array<std::uint8_t, 32>& key,
                      const std::array<std::uint8_t, 64>& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // The digest argument is null because Ed25519 does its own hashing and takes the whole message
  // in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results are a mismatch or an error, and both count as not
  // verified.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Answers the 64 raw bytes, not hexadecimal, because the signature is made over the raw digest.
std::expected<std::string, std::string> blake2b512(std::string_view message) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size())
    return std::unexpected("the package's BLAKE2b-512 digest could not be computed");
  return digest;
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::uint64_t value = 0;
  // Runs from the last byte to the first, so id[0] ends up lowest: 34 12 followed by six zero
  // bytes gives 0x1234 and prints "1234".
  for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  return fmt::format("{:X}", value);
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("it is not base64");
  // At most two "=" at the end count as padding. A third stays in the range tested below and is
  // refused there.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Tested before decoding because EVP_DecodeBlock itself tolerates white space around its input.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), is_base64_char))
    return std::unexpected("it is not base64");
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size())
    return std::unexpected("it is not base64");
  // EVP_DecodeBlock turns padding into zero bytes: "QQ==" fills 3 bytes, and dropping 2 leaves
  // "A".
  out.resize(out.size() - padding);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 2) return std::unexpected("the public key is incomplete");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected("the public key does not start with an untrusted comment");
  auto bytes = decode_base64(lines[1]);
  if (!bytes || bytes->size() != kKeyBytes)
    return std::unexpected("the public key's key line is not a minisign key");
  if (bytes->substr(0, 2) != "Ed") return std::unexpected("the public key is not an Ed25519 key");
  PublicKey key;
  copy_bytes(std::string_view(*bytes).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(*bytes).substr(10), key.key);
  return key;
}

std::expected<PublicKey, std::string> decode_public_key(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return std::unexpected("the public key is not base64");
  return parse_public_key_file(*text);
}

std::expected<Signature, std::string> parse_signature_file(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4) return std::unexpected("the signature is incomplete");
  if (!lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected("the signature does not start with an untrusted comment");
  auto bytes = decode_base64(lines[1]);
  if (!bytes || bytes->size() != kSignatureBytes)
    return std::unexpected("the signature line is not a minisign signature");
  Signature signature;
  const std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
  // The two names differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm == "Ed") {
    signature.prehashed = false;
  } else {
    return std::unexpected("the signature's algorithm is not supported");
  }
  copy_bytes(std::string_view(*bytes).substr(2, 8), signature.key_id);
  copy_bytes(std::string_view(*bytes).substr(10), signature.signature);
  if (!lines[2].starts_with(kTrustedPrefix))
    return std::unexpected("the signature has no trusted comment");
  // Kept without its prefix, since the global signature covers only the text after it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != signature.global_signature.size())
    return std::unexpected("the trusted comment's signature is not readable");
  copy_bytes(*global, signature.global_signature);
  return signature;
}

std::expected<Signature, std::string> decode_signature(std::string_view base64) {
  auto text = decode_base64(base64);
  if (!text) return std::unexpected("the signature is not base64");
  return parse_signature_file(*text);
}

std::expected<void, std::string> verify_signature(const PublicKey& key, const Signature& signature,
                                                  std::string_view message) {
  // Compared first so that a package signed with another key is reported with both ids and not as
  // a plain mismatch.
  if (signature.key_id != key.key_id) {
    return std::unexpected(
        fmt::format("the signature was made with the key {}, not with the key {}",
                    key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // Declared outside the block because `message` may become a view of it and is read after the
  // block ends.
  std::string digest;
  if (signature.prehashed) {
    auto hashed = blake2b512(message);
    if (!hashed) return std::unexpected(hashed.error());
    digest = std::move(*hashed);
    message = digest;
  }
  if (!ed25519_verifies(key.key, signature.signature, message))
    return std::unexpected("the signature does not match the package");
  // Rebuilds what the global signature covers: the 64 raw signature bytes followed directly by the
  // comment, with no separator.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (!ed25519_verifies(key.key, signature.global_signature, global))
    return std::unexpected("the trusted comment's signature does not verify");
  return {};
}

}  // namespace quorvel::platform::updater
