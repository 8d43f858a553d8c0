#include <fmt/format.h>

#include "generator.hpp"

namespace quorvel::gen {
namespace {

// A C++ string literal that holds exactly `text`: everything outside printable ASCII, the
// quotation mark, the backslash and '?' as octal escapes (octal, not hex, so a following digit
// cannot extend the escape).
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\{:03o}", c);
    }
  }
  out += "\"";
  return out;
}

std::string sv(std::string_view text) {
  return fmt::format("std::string_view{{{}, {}}}", literal(text), text.size());
}

void bytes_array(std::string& out, std::string_view name, const std::uint8_t* data,
                 std::size_t size) {
  out += fmt::format("alignas(16) const std::uint8_t {}[{}] = {{", name, size == 0 ? 1 : size);
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 20 == 0) out += "\n   ";
    out += fmt::format(" {},", data[i]);
  }
  if (size == 0) out += "0";
  out += "\n};\n";
}

void string_list(std::string& out, std::string_view name, const std::vector<std::string>& items) {
  out += fmt::format("const std::string_view {}[] = {{", name);
  for (const auto& item : items) out += "\n    " + sv(item) + ",";
  if (items.empty()) out += "std::string_view{}";
  out += "\n};\n";
}

std::string span_of(std::string_view name, std::size_t size) {
  return size == 0 ? "{}" : fmt::format("std::span({}, {})", name, size);
}

}  // namespace

std::string emit_source(const Output& o) {
  std::string out =
      "// Written by quorvel-gen from apps/desktop/config and apps/desktop/fallback. Do not edit.\n"
      "#include \"generated_data.hpp\"\n\n"
      "namespace quorvel::app::gen {\nnamespace {\n\n";

  bytes_array(out, "kIcon", o.icon.data(), o.icon.size());
  string_list(out, "kAuthors", o.authors);
  string_list(out, "kCapabilities", o.capabilities);
  string_list(out, "kSchemes", o.deep_link_schemes);
  string_list(out, "kEndpoints", o.updater_endpoints);
  string_list(out, "kAllPageDigests", o.all_page_digests);

  for (std::size_t i = 0; i < o.grants.size(); ++i) {
    string_list(out, fmt::format("kGrantWindows{}", i), o.grants[i].windows);
    string_list(out, fmt::format("kGrantWebviews{}", i), o.grants[i].webviews);
  }
  out += "const GrantData kGrants[] = {\n";
  for (std::size_t i = 0; i < o.grants.size(); ++i) {
    const Grant& g = o.grants[i];
    out += fmt::format("    {{{}, {}, {}, {}, {}}},\n", sv(g.command), g.local ? "true" : "false",
                       sv(g.remote_pattern),
                       span_of(fmt::format("kGrantWindows{}", i), g.windows.size()),
                       span_of(fmt::format("kGrantWebviews{}", i), g.webviews.size()));
  }
  out += "};\n";

  for (std::size_t i = 0; i < o.assets.size(); ++i) {
    const Asset& a = o.assets[i];
    bytes_array(out, fmt::format("kAsset{}", i), a.compressed.data(), a.compressed.size());
    string_list(out, fmt::format("kAssetDigests{}", i), a.inline_script_digests);
  }
  out += "const AssetRecord kAssets[] = {\n";
  for (std::size_t i = 0; i < o.assets.size(); ++i) {
    const Asset& a = o.assets[i];
    out += fmt::format("    {{{}, {}, std::span<const std::uint8_t>(kAsset{}, {}), {}, {}}},\n",
                       sv(a.key), sv(a.content_type), i, a.compressed.size(), a.plain_size,
                       span_of(fmt::format("kAssetDigests{}", i), a.inline_script_digests.size()));
  }
  out += "};\n\n}  // namespace\n\n";

  out += "const GeneratedData kData{\n";
  out += fmt::format("    .product_name = {},\n", sv(o.product_name));
  out += fmt::format("    .version = {},\n", sv(o.version));
  out += fmt::format("    .version_major = {}, .version_minor = {}, .version_patch = {},\n",
                     o.major, o.minor, o.patch);
  out += fmt::format("    .identifier = {},\n", sv(o.identifier));
  out += fmt::format("    .description = {},\n", sv(o.description));
  out += fmt::format("    .package_name = {},\n", sv(o.package_name));
  out += fmt::format("    .authors = {},\n", span_of("kAuthors", o.authors.size()));
  out += fmt::format("    .csp = {},\n", sv(o.csp));
  out += fmt::format("    .freeze_prototype = {},\n", o.freeze_prototype);
  out += fmt::format("    .with_global = {},\n", o.with_global);
  out += fmt::format("    .capabilities = {},\n", span_of("kCapabilities", o.capabilities.size()));
  out += fmt::format("    .grants = {},\n", span_of("kGrants", o.grants.size()));
  out += fmt::format("    .site_origin = {},\n", sv(o.site));
  out += fmt::format("    .api_origin = {},\n", sv(o.api));
  out += fmt::format("    .download_origin = {},\n", sv(o.download));
  out += fmt::format("    .updater_pubkey = {},\n", sv(o.pubkey));
  out += fmt::format("    .deep_link_schemes = {},\n",
                     span_of("kSchemes", o.deep_link_schemes.size()));
  out += fmt::format("    .updater_endpoint_templates = {},\n",
                     span_of("kEndpoints", o.updater_endpoints.size()));
  out += fmt::format("    .icon_rgba = std::span<const std::uint8_t>(kIcon, {}),\n", o.icon.size());
  out += fmt::format("    .assets = {},\n", span_of("kAssets", o.assets.size()));
  out += fmt::format("    .all_page_digests = {},\n",
                     span_of("kAllPageDigests", o.all_page_digests.size()));
  out += fmt::format("    .page_init_script = {},\n", sv(o.page_js));
  out += fmt::format("    .bridge_relay_script = {},\n", sv(o.relay_js));
  out += "};\n\n}  // namespace quorvel::app::gen\n";
  return out;
}

}  // namespace quorvel::gen
