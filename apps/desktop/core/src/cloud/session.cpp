/*
 * Keeps the signed-in session in a cache and in the keyring, and hands out access tokens from it.
 * access_token takes the client's session lock, fills the cache on first use and answers from it
 * while the token lasts long enough. Otherwise it passes the lock to a separate renewal task,
 * which refreshes or ends the session, and waits for that task's event. load_session,
 * store_session and clear_session change the cache they are given without locking, so their caller
 * must hold the lock. The rest converts records to and from JSON and builds authorised requests.
 */
#include "cloud/session.hpp"
#include "cloud/record_read.hpp"

#include <time.h>

#include <algorithm>
#include <limits>

#include "json/json_text.hpp"
#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::cloud {

namespace json = platform::json;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// An entry that lacks one of these fields fails as a whole, which load_session then treats as
// signed out.
json::Result<StoredSession> read_stored_session(const json::StrictObject& o) {
  READ_OR_FAIL(refresh, o.required_string("refreshToken"));
  READ_OR_FAIL(expires, o.required_i64("refreshTokenExpiresAt"));
  READ_OR_FAIL(session_id, o.required_string("sessionId"));
  READ_OR_FAIL(user_id, o.required_string("userId"));
  return StoredSession{std::move(refresh), expires, std::move(session_id), std::move(user_id)};
}

json::Result<AccessToken> read_access_token(const json::StrictObject& o) {
  READ_OR_FAIL(token, o.required_string("accessToken"));
  READ_OR_FAIL(expires, o.required_i64("accessTokenExpiresAt"));
  return AccessToken{std::move(token), expires};
}

// The answer nests the user's id in a "user" object; store_session flattens it into the userId of
// the stored record.
json::Result<TokenPair> read_token_pair(const json::StrictObject& o) {
  READ_OR_FAIL(access, o.required_string("accessToken"));
  READ_OR_FAIL(access_exp, o.required_i64("accessTokenExpiresAt"));
  READ_OR_FAIL(refresh, o.required_string("refreshToken"));
  READ_OR_FAIL(refresh_exp, o.required_i64("refreshTokenExpiresAt"));
  READ_OR_FAIL(session_id, o.required_string("sessionId"));
  READ_OR_FAIL(user, o.required_object("user"));
  READ_OR_FAIL(user_id, user.required_string("id"));
  return TokenPair{std::move(access),     access_exp,
                   std::move(refresh),    refresh_exp,
                   std::move(session_id), TokenUser{std::move(user_id)}};
}

using TokenResult = std::expected<std::optional<AccessToken>, CloudError>;

// What a renewal hands to the caller that started it, who may have stopped waiting.
struct Renewal {
  // Wakes the waiting access_token. If `result` is still empty by then, the renewal broke off.
  platform::BroadcastEvent done;
  std::optional<TokenResult> result;  // set before done
};

// Sets `done` however the renewal ends.
struct RenewalEnd {
  // Shared with the waiter, so the event still exists here when the waiter has already gone.
  std::shared_ptr<Renewal> renewal;
  // As a destructor it also runs when an exception leaves the renewal or its coroutine is
  // destroyed; otherwise the waiter would never wake.
  ~RenewalEnd() { renewal->done.set(); }
};

// With the session lock held to its end: refreshes the session while the refresh token lasts and
// keeps the answer; ends the session when the token has expired or the cloud refused it.
boost::asio::awaitable<void> renew_session(std::shared_ptr<CloudClient> client, SessionGuard guard,
                                           std::int64_t now, std::shared_ptr<Renewal> renewal) {
  RenewalEnd end{renewal};
  SessionCache& cache = *guard;
  // access_token has already made sure there is a session. The expiry moment itself counts as
  // expired: with an expiry of 1000, a `now` of 999 still refreshes, and 1000 ends the session
  // without a request.
  if (now >= cache.session->refreshTokenExpiresAt) {
    co_await clear_session(cache, client->store());
    renewal->result.emplace(std::optional<AccessToken>());
    co_return;
  }
  net::Request request("POST", join_url(client->base(), "v1/auth/refresh"));
  request.headers.set("Content-Type", "application/json");
  request.set_body(json::dump_json(json::Value{{"refreshToken", cache.session->refreshToken}}));
  auto pair = co_await fetch_token_pair(client, std::move(request));
  if (pair) {
    co_await store_session(cache, client->store(), std::move(*pair));
    // Read only after store_session, which has put the new token into the cache.
    renewal->result.emplace(cache.access);
  } else if (pair.error().is_status(401)) {
    // A refused refresh token is reported as no token, not as an error, so the caller sees the
    // same as when nobody is signed in.
    co_await clear_session(cache, client->store());
    renewal->result.emplace(std::optional<AccessToken>());
  } else {
    // Other failures leave the cache and the keyring as they were, so a later call can try the
    // same refresh token again.
    renewal->result.emplace(std::unexpected(std::move(pair.error())));
  }
}

}  // namespace

std::int64_t unix_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ts.tv_sec), std::int64_t{1000}, &ms))
    return kMax;
  std::int64_t out = 0;
  if (__builtin_add_overflow(ms, static_cast<std::int64_t>(ts.tv_nsec / 1'000'000), &out))
    return kMax;
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A subtraction overflows upwards only when b is negative and downwards only when b is positive,
  // so the sign of b picks the limit: kMax - (-1) gives kMax, and kMin - 1 gives kMin.
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? kMax : kMin;
  return out;
}

std::string session_json(const StoredSession& session) {
  json::Value value = {{"refreshToken", session.refreshToken},
                       {"refreshTokenExpiresAt", session.refreshTokenExpiresAt},
                       {"sessionId", session.sessionId},
                       {"userId", session.userId}};
  return json::dump_json(value);
}

std::string access_token_json(const AccessToken& access) {
  json::Value value = {{"accessToken", access.accessToken},
                       {"accessTokenExpiresAt", access.accessTokenExpiresAt}};
  return json::dump_json(value);
}

json::Result<StoredSession> parse_stored_session(std::string_view text) {
  return decode_object<StoredSession>(text, &read_stored_session);
}

json::Result<AccessToken> parse_access_token(std::string_view text) {
  return decode_object<AccessToken>(text, &read_access_token);
}

json::Result<TokenPair> parse_token_pair(std::string_view text) {
  return decode_object<TokenPair>(text, &read_token_pair);
}

boost::asio::awaitable<std::expected<TokenPair, CloudError>> fetch_token_pair(
    std::shared_ptr<CloudClient> client, RequestBuild request,
    std::optional<net::Duration> timeout) {
  co_return co_await fetch_json<TokenPair>(std::move(client), std::move(request), &parse_token_pair,
                                           timeout);
}

boost::asio::awaitable<std::expected<void, CloudError>> load_session(
    SessionCache& cache, std::shared_ptr<core::SecretStore> store) {
  // Once loaded, the cache is what counts and the keyring is not read again. Loaded without a
  // session means known to be signed out.
  if (cache.loaded) co_return std::expected<void, CloudError>{};
  auto text = co_await core::read_secret(store, std::string(kSessionEntry));
  // Not loaded: the next call reads again.
  if (!text) co_return std::unexpected(CloudError::store(std::move(text.error())));
  std::optional<StoredSession> session;
  if (*text) {
    // Unreadable text counts as signed out; the entry stays until the next clear.
    if (auto parsed = parse_stored_session(**text)) session = std::move(*parsed);
  }
  std::optional<AccessToken> access;
  if (session) {
    auto access_text = co_await core::read_secret(store, std::string(kSessionAccessEntry));
    // The access token can be replaced, so failing to read or parse it is no error: it stays
    // empty, and access_token refreshes.
    if (access_text && *access_text) {
      if (auto parsed = parse_access_token(**access_text)) access = std::move(*parsed);
    }
  }
  // The cache is written only after both reads, so a load that stops early leaves it untouched and
  // still marked as not loaded.
  cache.session = std::move(session);
  cache.access = std::move(access);
  cache.loaded = true;
  co_return std::expected<void, CloudError>{};
}

boost::asio::awaitable<void> store_session(SessionCache& cache,
                                           std::shared_ptr<core::SecretStore> store,
                                           TokenPair pair) {
  StoredSession session{pair.refreshToken, pair.refreshTokenExpiresAt, pair.sessionId,
                        pair.user.id};
  AccessToken access{pair.accessToken, pair.accessTokenExpiresAt};
  // The session entry goes first and the token follows only if that worked, so a new token is not
  // written beside an older session.
  auto wrote_session =
      co_await core::store_secret(store, std::string(kSessionEntry), session_json(session));
  bool wrote_access = false;
  if (wrote_session) {
    auto wrote = co_await core::store_secret(store, std::string(kSessionAccessEntry),
                                             access_token_json(access));
    wrote_access = wrote.has_value();
  }
  // Whatever "session-access" held belongs to the session before this one: it must never be
  // read back beside another session, so it goes when it was not replaced.
  if (!wrote_access) (void)co_await core::delete_secret(store, std::string(kSessionAccessEntry));
  // Done whether or not the keyring took the entries, so the running program goes on with the new
  // session.
  cache.session = std::move(session);
  cache.access = std::move(access);
  cache.loaded = true;
}

boost::asio::awaitable<void> clear_session(SessionCache& cache,
                                           std::shared_ptr<core::SecretStore> store) {
  // Emptied before the first wait, so the memory already says signed out if the deletions fail or
  // are cut short.
  cache.session.reset();
  cache.access.reset();
  // Stays true so that load_session does not bring back an entry that could not be deleted.
  cache.loaded = true;
  (void)co_await core::delete_secret(store, std::string(kSessionEntry));
  (void)co_await core::delete_secret(store, std::string(kSessionAccessEntry));
}

boost::asio::awaitable<std::expected<std::optional<AccessToken>, CloudError>> access_token(
    std::shared_ptr<CloudClient> client, std::int64_t min_validity_ms) {
  // Held across the refresh and the keyring writes: refreshes never overlap, and a caller that
  // waited finds the new token.
  auto guard = co_await client->session().lock();
  SessionCache& cache = *guard;
  auto loaded = co_await load_session(cache, client->store());
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // A success without a token, distinct from a failure; authorised_call turns it into its
  // signed-out error.
  if (!cache.session) co_return std::nullopt;

  const std::int64_t now = client->now_ms();
  // Without the clamp, a negative demand would accept a token that has already expired.
  const std::int64_t need = std::max<std::int64_t>(min_validity_ms, 0);
  // With a need of 30000 and an expiry of 100000, the cached token is used while `now` is at most
  // 70000; at 70001 a refresh starts. The saturating subtraction keeps extreme expiry values from
  // wrapping round.
  if (cache.access && saturating_sub(cache.access->accessTokenExpiresAt, now) >= need) {
    co_return cache.access;
  }
  // The session changes from here on. That runs as a task of its own, holding the lock, so that
  // a caller who stops waiting can neither part a refresh the cloud has answered from the keeping
  // of its answer (the cloud may already have retired the old refresh token) nor leave the
  // keyring and the memory holding different sessions.
  auto renewal = std::make_shared<Renewal>();
  // The guard moves into the task here, so `cache` must not be touched after this line.
  platform::spawn(platform::runtime_executor(),
                  renew_session(client, std::move(guard), now, renewal), "session refresh");
  co_await renewal->done.wait();
  // RenewalEnd sets the event on every way out, so waking does not prove there is an answer.
  if (!renewal->result)
    co_return std::unexpected(CloudError::unreachable("the refresh was interrupted"));
  // Each call makes its own Renewal, so nobody else needs the result that is moved out here.
  co_return std::move(*renewal->result);
}

boost::asio::awaitable<void> forget_access_token(std::shared_ptr<CloudClient> client,
                                                 std::string token) {
  auto guard = co_await client->session().lock();
  // Compared under the lock, as another caller may have refreshed in the meantime. The session
  // stays and the cache remains loaded, so the next access_token call refreshes instead of reading
  // the old token back from the keyring.
  if (guard->access && guard->access->accessToken == token) guard->access.reset();
}

boost::asio::awaitable<std::expected<std::optional<std::string>, CloudError>> session_user_id(
    std::shared_ptr<CloudClient> client) {
  auto guard = co_await client->session().lock();
  // Loads first, so the answer is right even when nothing has asked for a token yet.
  auto loaded = co_await load_session(*guard, client->store());
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!guard->session) co_return std::nullopt;
  co_return guard->session->userId;
}

boost::asio::awaitable<std::expected<std::optional<std::string>, CloudError>> session_access_token(
    std::shared_ptr<CloudClient> client) {
  auto guard = co_await client->session().lock();
  auto loaded = co_await load_session(*guard, client->store());
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // The expiry is not looked at, so the text handed out may belong to a token that is no longer
  // valid.
  if (!guard->access) co_return std::nullopt;
  co_return guard->access->accessToken;
}

RequestBuild authorised_request(const CloudClient& client, std::string_view method,
                                std::string_view path, const std::optional<JsonValue>& body,
                                std::string_view token) {
  net::Request request{std::string(method), join_url(client.base(), path)};
  with_bearer(request, token);
  // An optional that holds JSON null still counts as a body; only an empty optional sends none.
  if (body) {
    if (!request.headers.contains("Content-Type"))
      request.headers.set("Content-Type", "application/json");
    request.set_body(json::dump_json(*body));
  } else if (method == "POST") {
    // Without a body nothing else states the length, and some servers refuse the request.
    request.headers.set("Content-Length", "0");
  }
  return request;
}

// Fixes the template to a plain JSON value, so callers that want the raw answer need no decoder;
// the second attempt after a 401 happens in authorised_call.
boost::asio::awaitable<std::expected<JsonValue, CloudError>> authorised_call_value(
    std::shared_ptr<CloudClient> client, std::string method, std::string path,
    std::optional<JsonValue> body, std::optional<net::Duration> timeout) {
  co_return co_await authorised_call<JsonValue>(std::move(client), std::move(method),
                                                std::move(path), std::move(body),
                                                &decode_json_value, timeout);
}

}  // namespace quorvel::cloud
