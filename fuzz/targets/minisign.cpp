// The minisign readers: public-key and signature files and their base64. What our base64 reader
// accepts decodes to the same bytes with OpenSSL's; a signature is never accepted under a key of
// another id; key ids print as minisign prints them.
#include <openssl/evp.h>

#include "fuzz_support.hpp"
#include "updater/minisign.hpp"

using namespace quorvel::platform::updater;

namespace {

// OpenSSL's decoder as the reference: what ours accepts must decode to the same bytes there.
std::string reference_decode(std::string_view text) {
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  FUZZ_CHECK(n >= 0);
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  FUZZ_CHECK(static_cast<std::size_t>(n) >= pad);
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

void check_key_id(const KeyId& id) {
  const std::string text = key_id_text(id);
  FUZZ_CHECK(!text.empty() && text.size() <= 16);
  FUZZ_CHECK(text == "0" || text[0] != '0');
  for (char c : text) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
}

void check_signature(const Signature& signature, std::string_view message) {
  check_key_id(signature.key_id);
  PublicKey other;
  other.key_id = signature.key_id;
  other.key_id[0] ^= 1;
  FUZZ_CHECK(!verify_signature(other, signature, message).has_value());
  PublicKey same_id;
  same_id.key_id = signature.key_id;
  (void)verify_signature(same_id, signature, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (auto bytes = decode_base64(text)) FUZZ_CHECK(reference_decode(text) == *bytes);
  if (auto key = parse_public_key_file(text)) check_key_id(key->key_id);
  if (auto key = decode_public_key(text)) check_key_id(key->key_id);
  if (auto signature = parse_signature_file(text)) check_signature(*signature, text);
  if (auto signature = decode_signature(text)) check_signature(*signature, text);
  return 0;
}
