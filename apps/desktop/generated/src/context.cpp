/*
 * Turns the generated constants into the settings the program runs with. Origins are settled
 * first, because the access table and the update feed are made from templates whose "{site}" and
 * "{download}" are replaced by them; the rest is copied or viewed as it stands. Either of these
 * first steps can fail, and then the caller gets a sentence instead of a half-filled context.
 */
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "generated/app_context.hpp"
#include "generated_data.hpp"
#include "json/json_text.hpp"

namespace quorvel::app {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again. The text to find must not be empty, or the loop would never end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> to_strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

#ifdef QUORVEL_TEST_HOOKS
// A set, non-empty variable; an empty one counts as unset.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Leaves the target alone when the variable is unset or refused. An accepted value is stored in
// check_origin's canonical form, so no trailing slash reaches the templates.
std::expected<void, std::string> override_origin(std::string& target, const char* name) {
  auto value = env(name);
  if (!value) return {};
  auto origin = check_origin(*value, /*allow_loopback_http=*/true);
  if (!origin)
    return std::unexpected(fmt::format("{} is not a usable origin: {}", name, origin.error()));
  target = *origin;
  return {};
}
#endif

}  // namespace

bool test_hooks_enabled() {
#ifdef QUORVEL_TEST_HOOKS
  return true;
#else
  return false;
#endif
}

std::expected<Origins, std::string> effective_origins() {
  const auto& data = gen::kData;
  // Filled by position, so the order must stay that of the fields in Origins: all four are strings
  // and a swap would still compile.
  Origins origins{std::string(data.site_origin), std::string(data.api_origin),
                  std::string(data.download_origin), std::string(data.updater_pubkey)};
#ifdef QUORVEL_TEST_HOOKS
  for (auto [target, name] : {std::pair{&origins.site, "QUORVEL_SITE_ORIGIN"},
                              std::pair{&origins.api, "QUORVEL_API_ORIGIN"},
                              std::pair{&origins.download, "QUORVEL_DOWNLOAD_ORIGIN"}}) {
    if (auto ok = override_origin(*target, name); !ok) return std::unexpected(ok.error());
  }
  if (auto key = env("QUORVEL_UPDATER_PUBKEY")) origins.updater_pubkey = *key;
#endif
  return origins;
}

std::expected<AccessTable, std::string> resolve_access_table(std::string_view site_origin) {
  AccessTable table;
  for (const gen::GrantData& data : gen::kData.grants) {
    Grant grant;
    grant.windows = to_strings(data.windows);
    grant.webviews = to_strings(data.webviews);
    if (data.local) {
      grant.context = Grant::Context::local;
    } else {
      auto pattern = parse_site_url_pattern(
          replace_all(std::string(data.remote_pattern), "{site}", site_origin));
      if (!pattern) return std::unexpected(pattern.error());
      grant.context = Grant::Context::remote;
      grant.remote = std::move(*pattern);
    }
    // The first grant of a command creates its list and later ones are appended, which keeps the
    // order of the generated data.
    table.commands[std::string(data.command)].push_back(std::move(grant));
  }
  return table;
}

std::expected<AppContext, std::string> generated_context() {
  const auto& data = gen::kData;
  auto origins = effective_origins();
  if (!origins) return std::unexpected(origins.error());
  auto access = resolve_access_table(origins->site);
  if (!access) return std::unexpected(access.error());

  AppContext ctx;
  VersionTriple triple{data.version_major, data.version_minor, data.version_patch};
  AppConfig& config = ctx.config;
  config.product_name = data.product_name;
  config.version = data.version;
  config.version_triple = triple;
  config.identifier = data.identifier;
  config.description = data.description;
  config.content_security_policy = data.csp;
  config.capabilities = to_strings(data.capabilities);
  config.freeze_prototype = data.freeze_prototype;
  config.with_global = data.with_global;
  config.origins = *origins;

  PluginSettings& plugins = config.plugins;
  plugins.deep_link_schemes = to_strings(data.deep_link_schemes);
  for (std::string_view endpoint : data.updater_endpoint_templates)
    plugins.updater_endpoints.push_back(
        replace_all(std::string(endpoint), "{download}", origins->download));
  plugins.updater_pubkey = origins->updater_pubkey;
  // The library reads a list of pairs that each begin with a string as an object, so the doubled
  // braces matter: {"schemes", x} alone would become a two-element array. This copies the plugin
  // fields, so they must be filled before it.
  nlohmann::ordered_json json = {
      {"deep-link", {{"desktop", {{"schemes", plugins.deep_link_schemes}}}}},
      {"updater", {{"endpoints", plugins.updater_endpoints}, {"pubkey", plugins.updater_pubkey}}}};
  plugins.json = platform::json::dump_json(json);

  ctx.package = PackageInfo{std::string(data.product_name),
                            std::string(data.version),
                            triple,
                            to_strings(data.authors),
                            std::string(data.description),
                            std::string(data.package_name)};
  ctx.icon = WindowIcon{data.icon_rgba};
  // The base policy is the same text as config.content_security_policy, held here as a view;
  // digests are added per page on request.
  ctx.assets = EmbeddedAssets(data.assets, data.all_page_digests, data.csp);
  ctx.access = std::move(*access);
  return ctx;
}

std::string_view page_init_script() {
  return gen::kData.page_init_script;
}
std::string_view bridge_relay_script() {
  return gen::kData.bridge_relay_script;
}

}  // namespace quorvel::app
