// The generated configuration: everything fixed when the program was built (configuration
// values, package information, window icon, the built-in page's files with their
// content-security digests, and the command access table). Produced at build time by
// quorvel-gen from apps/desktop/config and apps/desktop/fallback; nothing is read from disk
// at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "generated/access.hpp"
#include "generated/version.hpp"

namespace quorvel::app {

// The deployment settings. A release build uses the values built in (CMake cache variables
// QUORVEL_SITE_ORIGIN, QUORVEL_API_ORIGIN, QUORVEL_DOWNLOAD_ORIGIN, QUORVEL_UPDATER_PUBKEY).
// A test-hook build lets the environment variables of the same names replace them; there an
// origin may also be "http://" on a loopback address (127.0.0.0/8, [::1], "localhost"), any port.
struct Origins {
  std::string site;            // "https://host[:port]", no path, no trailing slash
  std::string api;             // likewise
  std::string download;        // likewise
  std::string updater_pubkey;  // base64 of a minisign public-key file (comment + key line)
};

// Whether this build reads the test-hook environment variables.
bool test_hooks_enabled();

// Checks one origin text: "https://" with a host, an optional port and no path (a lone "/" is
// accepted and dropped), no user info, query or fragment. With `allow_loopback_http`, also
// "http://" on a loopback host. Answers the origin in its canonical form (no trailing slash,
// lower-case scheme and host), or a sentence saying what is wrong.
std::expected<std::string, std::string> check_origin(std::string_view text,
                                                     bool allow_loopback_http);

// The built-in values, with the test-hook overrides applied in a test-hook build. Fails with a
// sentence naming the variable when an override is not acceptable.
std::expected<Origins, std::string> effective_origins();

struct WindowIcon {
  static constexpr int kWidth = 32;
  static constexpr int kHeight = 32;
  std::span<const std::uint8_t> rgba;  // 4096 bytes, 8-bit RGBA, row by row from the top
};

// One embedded file as the generator wrote it.
struct AssetRecord {
  std::string_view key;                      // "/" + path below the page folder, e.g. "/index.html"
  std::string_view content_type;             // e.g. "text/html; charset=utf-8"
  std::span<const std::uint8_t> compressed;  // brotli
  std::size_t plain_size = 0;
  std::span<const std::string_view> inline_script_digests;  // this page's own, if HTML
};

class EmbeddedAssets {
 public:
  EmbeddedAssets() = default;
  EmbeddedAssets(std::span<const AssetRecord> records,
                 std::span<const std::string_view> all_page_digests, std::string_view base_csp);

  // The decompressed bytes under `key` (exact match, leading "/" included) in a fresh buffer;
  // nothing for an unknown key or bytes that do not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // The digests for all pages followed by those of `key` ("'sha256-<base64>'" tokens).
  std::vector<std::string> digests(std::string_view key) const;

  // The policy to send with `key` when it is an HTML file: the base policy with digests(key)
  // appended to the script-src sources. Nothing for a key that is not HTML or not known.
  std::optional<std::string> content_security_policy(std::string_view key) const;

  // The MIME type to serve `key` with; nothing for an unknown key.
  std::optional<std::string_view> content_type(std::string_view key) const;

  const AssetRecord* find(std::string_view key) const;
  std::span<const AssetRecord> records() const { return records_; }

 private:
  std::span<const AssetRecord> records_;
  std::span<const std::string_view> all_page_digests_;
  std::string_view base_csp_;
};

struct PluginSettings {
  std::vector<std::string> deep_link_schemes;  // ["quorvel"]
  std::vector<std::string> updater_endpoints;  // [download origin + "/desktop/updater.json"]
  std::string updater_pubkey;
  std::string json;  // the whole "plugins" object as JSON text
};

struct AppConfig {
  std::string product_name;  // "Quorvel"
  std::string version;       // "0.1.31"
  VersionTriple version_triple;
  std::string identifier;  // "app.quorvel.desktop"
  std::string description;
  std::string content_security_policy;    // base policy, eight directives
  std::vector<std::string> capabilities;  // ["storefront", "fallback"]
  bool freeze_prototype = false;
  bool with_global = false;  // the shell's own page global is never injected
  Origins origins;           // effective: see effective_origins()
  PluginSettings plugins;
};

struct PackageInfo {
  std::string name;  // "Quorvel"
  std::string version;
  VersionTriple version_triple;
  std::vector<std::string> authors;  // empty
  std::string description;
  std::string package_name;  // "quorvel-desktop"
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon icon;
  EmbeddedAssets assets;
  AccessTable access;  // storefront grants built on config.origins.site
};

// The whole generated configuration, with effective_origins() applied (so in a test-hook build
// the access table's storefront pattern and the update feed follow QUORVEL_SITE_ORIGIN and
// QUORVEL_DOWNLOAD_ORIGIN). Called once, on the program's 8 MiB-stack thread. Fails only when
// an override is not acceptable or the built-in table cannot be resolved.
std::expected<AppContext, std::string> generated_context();

// The access table for a site origin, resolved from the capabilities built into the program.
std::expected<AccessTable, std::string> resolve_access_table(std::string_view site_origin);

// The page init script (defines window.__QUORVEL__ and __QUORVEL_DELIVER__) and the bridge
// relay script for the isolated world, as plain text. Both run in the top frame only, at the
// start of every document.
std::string_view page_init_script();
std::string_view bridge_relay_script();

}  // namespace quorvel::app
