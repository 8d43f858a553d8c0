// A scripted stand-in for the cloud API on a loopback address.
//
// Built directly on Boost.Beast (never on our own client code) so that a fault in the client
// cannot hide behind a matching fault in the fake. Routes are scripted per method and path;
// every request is recorded with the connection it came on; a token table issues, refreshes and
// revokes sessions the way the cloud does, so session code can be driven end to end.
//
// Threads: the server runs on an io_context thread of its own. Every public member may be called
// from any thread; accessors return copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scripted_answer.hpp"

namespace quorvel::testing {

// One request as received.
struct CloudRequestRecord {
  std::uint64_t connection = 0;  // 1-based number of the accepted connection it came on
  std::string method;
  std::string target;         // the exact bytes of the request line's target
  std::string path;           // the target without its query
  std::string authorization;  // "" when absent
  std::string content_type;   // "" when absent
  std::string user_agent;     // "" when absent
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
};

// The cloud's error envelope {"error":{"code":code,"message":message}} with that status.
ScriptedAnswer cloud_error(unsigned status, std::string_view code, std::string_view message);

using CloudHandler = std::function<ScriptedAnswer(const CloudRequestRecord&)>;

// One session the token table issued: the fields of the cloud's token-pair answer.
struct IssuedSession {
  std::string access_token;
  std::int64_t access_expires_at = 0;
  std::string refresh_token;
  std::int64_t refresh_expires_at = 0;
  std::string session_id;
  std::string user_id;
  // {"accessToken","accessTokenExpiresAt","refreshToken","refreshTokenExpiresAt","sessionId",
  // "user":{"id"}}
  std::string pair_json() const;
};

struct FakeCloudOptions {
  std::uint16_t port = 0;
  // When both are given the fake speaks TLS only (PEM texts: the chain, then the key).
  std::string tls_cert_chain_pem;
  std::string tls_key_pem;
};

class FakeCloud {
 public:
  // Binds 127.0.0.1 and starts serving at once. Throws std::system_error when it cannot bind.
  explicit FakeCloud(FakeCloudOptions options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", or https when serving TLS.
  std::string origin() const;
  // origin() with the host given instead of 127.0.0.1 ("localhost" for certificate checks).
  std::string origin_with_host(std::string_view host) const;

  // --- routes --------------------------------------------------------------------------------
  // A route is a method and a path: the raw target is matched first, then the target without
  // its query. One-shot answers are used first, in order; then the lasting answer or handler;
  // an unknown route answers 404 with the cloud's error envelope (code "not_found").
  void route(std::string method, std::string path, ScriptedAnswer answer);
  void route(std::string method, std::string path, CloudHandler handler);
  void route_once(std::string method, std::string path, ScriptedAnswer answer);
  // Like route(), but a request without a live access token of the token table gets 401 with
  // the envelope code "unauthorized" instead.
  void route_authorised(std::string method, std::string path, ScriptedAnswer answer);
  void clear_routes();

  // --- token table ---------------------------------------------------------------------------
  // POST "/v1/auth/refresh" with {"refreshToken"} answers a new token pair for a live refresh
  // token (its session's old tokens are revoked) and 401 "invalid_refresh_token" otherwise,
  // unless a route for it was scripted.
  IssuedSession issue_session(std::string user_id, std::int64_t access_expires_at,
                              std::int64_t refresh_expires_at);
  // Expiries given to tokens made by a refresh (milliseconds since the Unix epoch); default
  // now + 15 minutes and now + 30 days.
  // The token table's own answer to a refresh request, for handlers that wrap it (a delay...).
  ScriptedAnswer answer_refresh(const CloudRequestRecord& request);
  void set_refresh_expiries(std::int64_t access_expires_at, std::int64_t refresh_expires_at);
  void revoke_access_token(const std::string& token);
  void revoke_refresh_token(const std::string& token);
  bool access_token_live(const std::string& token) const;
  // Makes tokens expire by this clock (milliseconds since the Unix epoch): an access or refresh
  // token past its expiry is then refused like a revoked one, and the expiries a refresh gives
  // count from it. Without a clock expiries are handed out but never enforced.
  void set_clock(std::function<std::int64_t()> clock);
  // The newest session issued for that session id (after refreshes).
  std::optional<IssuedSession> current_session(const std::string& session_id) const;
  int refresh_count() const;

  // --- records -------------------------------------------------------------------------------
  std::vector<CloudRequestRecord> requests() const;
  std::vector<CloudRequestRecord> requests_to(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // The bodies of those requests, in the order they came.
  std::vector<std::string> bodies_to(std::string_view method, std::string_view path) const;
  std::uint64_t connection_count() const;
  // Waits until at least n requests arrived. False on time-out.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void clear_records();

  struct State;
  struct Server;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Server> server_;
};

}  // namespace quorvel::testing
