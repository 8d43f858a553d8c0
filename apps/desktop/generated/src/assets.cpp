/*
 * Serves the files built into the program by exact key: decompressed bytes, MIME type, and for
 * HTML a content-security policy extended with the digests of inline scripts. These lookups all go
 * through find, and bytes and policy are produced afresh on each request. The object holds only
 * views, and lookups change nothing in it.
 */
#include <brotli/decode.h>

#include "generated/app_context.hpp"

namespace quorvel::app {

// Keeps views, not copies: the records, digests and policy text must outlive this object and its
// copies.
EmbeddedAssets::EmbeddedAssets(std::span<const AssetRecord> records,
                               std::span<const std::string_view> all_page_digests,
                               std::string_view base_csp)
    : records_(records), all_page_digests_(all_page_digests), base_csp_(base_csp) {}

const AssetRecord* EmbeddedAssets::find(std::string_view key) const {
  for (const AssetRecord& record : records_) {
    if (record.key == key) return &record;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  const AssetRecord* record = find(key);
  if (!record) return std::nullopt;
  // The plain size is known, so one call into an exact-size buffer decodes it; a stream that
  // would need more room, or less, is as broken as one that fails to decode.
  std::vector<std::uint8_t> plain(record->plain_size);
  std::size_t decoded = plain.size();
  auto result = BrotliDecoderDecompress(record->compressed.size(), record->compressed.data(),
                                        &decoded, plain.data());
  // Brotli also reports success when the output is shorter than the buffer, so the written length
  // is compared as well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != record->plain_size) return std::nullopt;
  return plain;
}

// An unknown key is no error here and gives just the shared digests.
std::vector<std::string> EmbeddedAssets::digests(std::string_view key) const {
  std::vector<std::string> out(all_page_digests_.begin(), all_page_digests_.end());
  if (const AssetRecord* record = find(key)) {
    out.insert(out.end(), record->inline_script_digests.begin(),
               record->inline_script_digests.end());
  }
  return out;
}

std::optional<std::string> EmbeddedAssets::content_security_policy(std::string_view key) const {
  const AssetRecord* record = find(key);
  if (!record || !record->content_type.starts_with("text/html")) return std::nullopt;
  std::string extra;
  for (const std::string& digest : digests(key)) extra += " " + digest;
  // Directives are joined by "; "; the digests go at the end of script-src.
  std::string policy;
  std::string_view rest = base_csp_;
  while (!rest.empty()) {
    std::size_t end = rest.find("; ");
    std::string_view directive = rest.substr(0, end);
    if (!policy.empty()) policy += "; ";
    policy += directive;
    // The space in the test keeps "script-src-elem" from matching. With "default-src 'self';
    // script-src 'self'" only the second directive gains the digests; a base policy without
    // script-src comes out unchanged.
    if (directive == "script-src" || directive.starts_with("script-src ")) policy += extra;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
  }
  return policy;
}

std::optional<std::string_view> EmbeddedAssets::content_type(std::string_view key) const {
  const AssetRecord* record = find(key);
  if (!record) return std::nullopt;
  return record->content_type;
}

}  // namespace quorvel::app
