/*
 * Finds the pairing token for a Vantle and decides where it may travel. vantle_token asks the
 * keyring first, under a name built from the fingerprint; if nothing is there it gathers
 * candidates from the companion folder, tries each through check_token_with_apps and saves the
 * first one accepted. Each trial passes through pin_token_destination, so the request goes out on
 * an api whose address has met the local network rule. tool_candidate_addresses works apart from
 * this path: it reads the same folder for addresses instead of tokens.
 */
#include "vantle/tokens.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fs/files.hpp"
#include "json/json_text.hpp"
#include "runtime/runtime.hpp"
#include "text.hpp"
#include "text/utf8.hpp"
#include "vantle/apps.hpp"

namespace quorvel::vantle {
namespace {

// Strict about case and length, so one fingerprint has just one entry name: 64 characters with a
// single 'A' among them fail, as do 63 or 65 digits.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Same host kind, host and port.
bool contains_address(const std::vector<VantleAddress>& list, const VantleAddress& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// Judges a looked-up IP by writing it out as address text and passing that to
// check_vantle_address, so answers of a name and typed addresses meet one and the same rule. Only
// the host is filled in; the port keeps its default.
bool ip_allowed(bool allow_loopback, const boost::asio::ip::address& ip) {
  VantleAddress probe;
  if (ip.is_v4()) {
    probe.host = Ipv4Host{ip.to_v4().to_bytes()};
  } else {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) {
      probe.host =
          Ipv4Host{boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes()};
    } else {
      probe.host = Ipv6Host{v6.to_bytes()};
    }
  }
  return check_vantle_address(allow_loopback, fmt_host_port(probe)).has_value();
}

}  // namespace

std::expected<std::string, core::StoreError> vantle_token_entry(std::string_view fingerprint) {
  if (!is_lower_hex64(fingerprint)) return std::unexpected(core::StoreError::invalid_name());
  return "vantle-token." + std::string(fingerprint);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, core::StoreError>>
read_vantle_token(ContextPtr ctx, std::string fingerprint) {
  // The name is checked before the store is touched, so a malformed fingerprint comes back as an
  // error, not as a missing token.
  auto entry = vantle_token_entry(fingerprint);
  if (!entry) co_return std::unexpected(entry.error());
  co_return co_await core::read_secret(ctx->secrets, std::move(*entry));
}

boost::asio::awaitable<std::expected<void, core::StoreError>> save_vantle_token(
    ContextPtr ctx, std::string fingerprint, std::string token) {
  auto entry = vantle_token_entry(fingerprint);
  if (!entry) co_return std::unexpected(entry.error());
  co_return co_await core::store_secret(ctx->secrets, std::move(*entry), std::move(token));
}

core::CoreError store_error_to_core(const core::StoreError& error) {
  return core::coded_error("error", core::capitalize_first(core::fmt_store_error(error)) + ".");
}

boost::asio::awaitable<bool> token_destination_allowed(ContextPtr ctx, VantleAddress address) {
  // Runs the full pin and keeps only the yes or no. The endpoints found are dropped here; only the
  // api returned by pin_token_destination itself carries them.
  VantleApi api{.address = std::move(address), .probe_timeout = ctx->probe_timeout};
  co_return (co_await pin_token_destination(ctx, std::move(api))).has_value();
}

boost::asio::awaitable<std::expected<VantleApi, TokenRefusal>> pin_token_destination(
    ContextPtr ctx, VantleApi api) {
  if (!check_vantle_address(ctx->allow_loopback, fmt_host_port(api.address)))
    co_return std::unexpected(TokenRefusal::off_network);
  const auto* name = std::get_if<NameHost>(&api.address.host);
  // An IP address has nothing to look up, and the text rule above has already judged it.
  if (!name) co_return api;
  if (api.endpoints.empty()) {
    // The name passed the text rule; where it points must pass it as well, and the connection
    // goes only where this one answer pointed.
    auto found = co_await ctx->look_up_name(name->name, api.address.port, api.probe_timeout);
    if (!found || found->empty()) co_return std::unexpected(TokenRefusal::unresolved);
    api.endpoints = std::move(*found);
  }
  std::erase_if(api.endpoints, [&ctx](const boost::asio::ip::tcp::endpoint& endpoint) {
    return !ip_allowed(ctx->allow_loopback, endpoint.address());
  });
  // Empty at this point means the name did resolve but no answer was local, hence off_network and
  // not unresolved.
  if (api.endpoints.empty()) co_return std::unexpected(TokenRefusal::off_network);
  co_return api;
}

boost::asio::awaitable<TokenCheck> check_token_with_apps(ContextPtr ctx, VantleApi api,
                                                         std::string token) {
  auto pinned = co_await pin_token_destination(ctx, std::move(api));
  if (!pinned) co_return TokenCheck::Unknown;
  auto list = co_await list_vantle_apps(std::move(*pinned), std::move(token));
  if (list) co_return TokenCheck::Accepted;
  if (list.error().kind == VantleError::Kind::Refused && list.error().status == 401)
    co_return TokenCheck::Rejected;
  co_return TokenCheck::Unknown;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, core::CoreError>> vantle_token(
    ContextPtr ctx, std::string fingerprint, VantleApi api) {
  auto stored = co_await read_vantle_token(ctx, fingerprint);
  // A keyring fault ends the search; it is not taken for "no token", which would go on to try and
  // save candidates.
  if (!stored) co_return std::unexpected(store_error_to_core(stored.error()));
  if (*stored) co_return std::move(*stored);

  auto folder = ctx->companion_folder;
  auto address = api.address;
  // The lambda owns copies of the folder and address, so the file reads handed to
  // platform::blocking hold no reference into this coroutine.
  auto gather = [folder, address] { return import_tool_tokens(folder, address); };
  std::vector<std::string> candidates = co_await platform::blocking(std::move(gather));

  for (auto& candidate : candidates) {
    // Rejected and Unknown both move on to the next candidate. The api and the candidate are
    // passed as copies because later rounds need the one and the save below needs the other.
    if (co_await check_token_with_apps(ctx, api, candidate) != TokenCheck::Accepted) continue;
    auto saved = co_await save_vantle_token(ctx, fingerprint, candidate);
    // A token the Vantle accepted is still not returned when it can't be saved; the caller gets
    // the store's error.
    if (!saved) co_return std::unexpected(store_error_to_core(saved.error()));
    co_return std::optional<std::string>(std::move(candidate));
  }
  co_return std::optional<std::string>();
}

std::optional<nlohmann::json> read_tool_json(const std::optional<std::filesystem::path>& folder,
                                             std::string_view file_name) {
  if (!folder) return std::nullopt;
  auto text = platform::fs::read_regular_file(*folder / std::string(file_name), kMaxToolJsonFile);
  if (!text) return std::nullopt;
  return platform::json::parse_json_object(*text);
}

std::string tool_token_file_name(const VantleAddress& address) {
  std::string name = fmt_host_port(address);
  // Dots and colons both become '_', so the name no longer tells them apart.
  // tool_candidate_addresses can undo this only by counting parts.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '.' || c == ':'; }, '_');
  return name;
}

void push_unique_token(std::vector<std::string>& list, const std::optional<std::string>& text) {
  if (!text) return;
  // Trimming comes before the comparison, so " abc " from one source and "abc" from another count
  // as one candidate.
  std::string trimmed(platform::text::trim_space(*text));
  if (trimmed.empty()) return;
  if (std::find(list.begin(), list.end(), trimmed) != list.end()) return;
  list.push_back(std::move(trimmed));
}

std::vector<std::string> import_tool_tokens(const std::optional<std::filesystem::path>& folder,
                                            const VantleAddress& address) {
  std::vector<std::string> out;
  if (!folder) return out;
  // An unreadable file arrives as an empty optional and is skipped. At most two candidates result,
  // and vantle_token tries them in this order.
  push_unique_token(
      out, platform::fs::read_regular_file(
               *folder / "vantle-tokens" / tool_token_file_name(address), kMaxToolTokenFile));
  if (auto tokens = read_tool_json(folder, "tokens.json")) {
    push_unique_token(out, platform::json::json_string_field(*tokens, fmt_host_port(address)));
  }
  return out;
}

std::vector<VantleAddress> tool_candidate_addresses(
    const std::optional<std::filesystem::path>& folder) {
  std::vector<VantleAddress> out;
  if (!folder) return out;
  // Text that doesn't parse is dropped, and a repeat keeps its first place, so the order in which
  // the sources are read below is the order of the result.
  auto add = [&out](std::string_view text) {
    auto parsed = parse_vantle_address(text);
    if (parsed && !contains_address(out, *parsed)) out.push_back(std::move(*parsed));
  };
  if (auto config = read_tool_json(folder, "config.json")) {
    if (auto def = platform::json::json_string_field(*config, "defaultVantle")) add(*def);
  }
  if (auto tokens = read_tool_json(folder, "tokens.json")) {
    for (const auto& [key, value] : tokens->items()) add(key);
  }

  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing folder skips the loop instead of throwing, and the addresses
  // found so far are still returned.
  std::filesystem::directory_iterator it(*folder / "vantle-tokens", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Has its own error code: a failed check on one entry skips that entry, while a failure in ec
    // would end the whole loop.
    std::error_code st_ec;
    if (!std::filesystem::is_regular_file(it->path(), st_ec)) continue;
    std::string name = it->path().filename().string();
    if (platform::text::is_utf8(name)) names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting makes the result the same from run to run.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::vector<std::string_view> parts;
    std::string_view rest = name;
    for (;;) {
      const auto at = rest.find('_');
      parts.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    if (parts.size() != 5) continue;
    add(std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]) + "." +
        std::string(parts[3]) + ":" + std::string(parts[4]));
  }
  return out;
}

}  // namespace quorvel::vantle
