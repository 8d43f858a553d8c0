// Pairing tokens: one keyring entry per Vantle, named after its fingerprint; the test of a token
// against the Vantle; and the companion command-line tool's folder, read (never written) for
// candidate tokens and addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core_error.hpp"
#include "secret_store.hpp"
#include "vantle/address.hpp"
#include "vantle/api.hpp"
#include "vantle/core_context.hpp"

namespace quorvel::vantle {

inline constexpr std::size_t kMaxToolTokenFile = 64 * 1024;
inline constexpr std::size_t kMaxToolJsonFile = 1024 * 1024;

enum class TokenCheck { Accepted, Rejected, Unknown };

// "vantle-token.{fingerprint}"; InvalidName unless the fingerprint is 64 lower-case hex digits.
std::expected<std::string, core::StoreError> vantle_token_entry(std::string_view fingerprint);

boost::asio::awaitable<std::expected<std::optional<std::string>, core::StoreError>>
read_vantle_token(ContextPtr ctx, std::string fingerprint);

boost::asio::awaitable<std::expected<void, core::StoreError>> save_vantle_token(
    ContextPtr ctx, std::string fingerprint, std::string token);

// Code "error", the store's text capitalised with a full stop.
core::CoreError store_error_to_core(const core::StoreError& error);

// Why a pairing token may not go to an address.
enum class TokenRefusal : std::uint8_t {
  off_network,  // it, or every answer of its name, is off the local network
  unresolved,   // its name could not be looked up, or gave no answer
};

// Whether a pairing token may be sent to `address`: only on the local network (private or
// link-local; loopback only with allow_loopback). A name must resolve, and at least one address
// it resolves to must pass the same rule.
boost::asio::awaitable<bool> token_destination_allowed(ContextPtr ctx, VantleAddress address);

// `api` as a token may be sent through it: an address as it is; a name pinned to those answers
// of one look-up (under the probe time-out) that pass the rule above, the others dropped (a home
// network commonly gives a device a global IPv6 address beside its local ones). Already pinned
// endpoints are kept by the same rule instead of being looked up again.
boost::asio::awaitable<std::expected<VantleApi, TokenRefusal>> pin_token_destination(ContextPtr ctx,
                                                                                     VantleApi api);

// GET "v1/apps" with the token: 2xx Accepted, 401 Rejected, anything else Unknown. Nothing is
// sent (Unknown) to an address that may not receive a token.
boost::asio::awaitable<TokenCheck> check_token_with_apps(ContextPtr ctx, VantleApi api,
                                                         std::string token);

// The keyring's token for the fingerprint, untested; else the first companion-tool candidate for
// the api's address that the Vantle accepts, which is then saved; else none.
boost::asio::awaitable<std::expected<std::optional<std::string>, core::CoreError>> vantle_token(
    ContextPtr ctx, std::string fingerprint, VantleApi api);

// A JSON object from a file of the companion folder; nothing on any fault.
std::optional<nlohmann::json> read_tool_json(const std::optional<std::filesystem::path>& folder,
                                             std::string_view file_name);

// "192.168.0.189:8843" -> "192_168_0_189_8843".
std::string tool_token_file_name(const VantleAddress& address);

// Trimmed; blank or already listed texts are dropped.
void push_unique_token(std::vector<std::string>& list, const std::optional<std::string>& text);

// The file in "vantle-tokens" named after the address, then "tokens.json"'s member for it.
std::vector<std::string> import_tool_tokens(const std::optional<std::filesystem::path>& folder,
                                            const VantleAddress& address);

// "defaultVantle", the keys of "tokens.json", then the names of "vantle-tokens" read as
// a_b_c_d_port; without duplicates.
std::vector<VantleAddress> tool_candidate_addresses(
    const std::optional<std::filesystem::path>& folder);

}  // namespace quorvel::vantle
