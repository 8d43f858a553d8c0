// The signed-in session: loaded once from the keyring, an access token handed out while it stays
// valid long enough and refreshed when it does not, a refused token forgotten, a new session
// kept, an ended one cleared; and the authorised call that puts the token on a request.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/session_cache.hpp"

namespace quorvel::cloud {

// The keyring entries of the session.
inline constexpr std::string_view kSessionEntry = "session";
inline constexpr std::string_view kSessionAccessEntry = "session-access";
// How long the token of an authorised call must stay valid.
inline constexpr std::int64_t kAuthorisedMinValidityMs = 30'000;

// Milliseconds since the Unix epoch from the real-time clock; 0 before the epoch, saturating.
std::int64_t unix_now_ms();

// a - b, clamped to the signed 64-bit range.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);

// Compact JSON in the records' key orders.
std::string session_json(const StoredSession& session);
std::string access_token_json(const AccessToken& access);

platform::json::Result<StoredSession> parse_stored_session(std::string_view text);
platform::json::Result<AccessToken> parse_access_token(std::string_view text);
platform::json::Result<TokenPair> parse_token_pair(std::string_view text);

// fetch_json for a TokenPair (the refresh and the device-code sign-in).
boost::asio::awaitable<std::expected<TokenPair, CloudError>> fetch_token_pair(
    std::shared_ptr<CloudClient> client, RequestBuild request,
    std::optional<net::Duration> timeout = std::nullopt);

// --- with the session lock held by the caller (client->session().lock()) ---------------------

// Fills the cache from the keyring the first time; fails only when the store cannot be read.
boost::asio::awaitable<std::expected<void, CloudError>> load_session(
    SessionCache& cache, std::shared_ptr<core::SecretStore> store);
// Keeps a new session in the cache and the keyring (write failures are not reported).
boost::asio::awaitable<void> store_session(SessionCache& cache,
                                           std::shared_ptr<core::SecretStore> store,
                                           TokenPair pair);
// Ends the session locally: cache emptied, both entries deleted (failures ignored).
boost::asio::awaitable<void> clear_session(SessionCache& cache,
                                           std::shared_ptr<core::SecretStore> store);

// --- taking the session lock themselves --------------------------------------------------------

// An access token valid for at least `min_validity_ms` (negative counts as 0), refreshed when
// needed; none when nobody is signed in or the session ended. A refresh or an ending, once begun,
// runs to its end and is kept in the keyring and the cache even when the caller stops waiting.
boost::asio::awaitable<std::expected<std::optional<AccessToken>, CloudError>> access_token(
    std::shared_ptr<CloudClient> client, std::int64_t min_validity_ms);

// Drops the cached access token when it is this very token (a newer one stays).
boost::asio::awaitable<void> forget_access_token(std::shared_ptr<CloudClient> client,
                                                 std::string token);

// Who is signed in, or none.
boost::asio::awaitable<std::expected<std::optional<std::string>, CloudError>> session_user_id(
    std::shared_ptr<CloudClient> client);

// The cached access token's text, or none; sends nothing and never refreshes.
boost::asio::awaitable<std::expected<std::optional<std::string>, CloudError>> session_access_token(
    std::shared_ptr<CloudClient> client);

// --- the authorised call ------------------------------------------------------------------------

// The request of one attempt: the caller's method, join_url of the path, the bearer token, and
// the body as JSON with Content-Type "application/json" when given.
RequestBuild authorised_request(const CloudClient& client, std::string_view method,
                                std::string_view path, const std::optional<JsonValue>& body,
                                std::string_view token);

// At most two attempts, each with a token valid for at least 30 s; a 401 forgets that token and
// leads to the second attempt. Nobody signed in gives SignedOut without a request.
template <class T>
boost::asio::awaitable<std::expected<T, CloudError>> authorised_call(
    std::shared_ptr<CloudClient> client, std::string method, std::string path,
    std::optional<JsonValue> body, Decoder<T> decode,
    std::optional<net::Duration> timeout = std::nullopt) {
  std::optional<CloudError> refused;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = co_await access_token(client, kAuthorisedMinValidityMs);
    if (!token) co_return std::unexpected(std::move(token.error()));
    if (!*token) co_return std::unexpected(CloudError::signed_out());
    const std::string bearer = (*token)->accessToken;
    auto result = co_await fetch_json<T>(
        client, authorised_request(*client, method, path, body, bearer), decode, timeout);
    if (!result && result.error().is_status(401)) {
      co_await forget_access_token(client, bearer);
      refused = std::move(result.error());
      continue;
    }
    co_return result;
  }
  co_return std::unexpected(std::move(*refused));
}

boost::asio::awaitable<std::expected<JsonValue, CloudError>> authorised_call_value(
    std::shared_ptr<CloudClient> client, std::string method, std::string path,
    std::optional<JsonValue> body = std::nullopt,
    std::optional<net::Duration> timeout = std::nullopt);

}  // namespace quorvel::cloud
