/*
 * Serves scripted HTTP answers on one background thread and keeps the requests and session tokens
 * for tests to inspect. Each connection runs serve, which records a request, asks State for the
 * answer and plays it, until the connection ends. One mutex in State guards what test threads and
 * the server thread share. Scripted handlers run outside that lock, so they may call back into the
 * fake. Stopping joins the thread before the acceptor is closed.
 */
#include "fake_cloud.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "listener.hpp"

namespace quorvel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string envelope(std::string_view code, std::string_view message) {
  nlohmann::json j = {{"error", {{"code", code}, {"message", message}}}};
  return j.dump();
}

// The prefix must match exactly, case included. Any other header yields no token, which
// route_authorised then treats as not live.
std::string bearer_of(const CloudRequestRecord& request) {
  constexpr std::string_view prefix = "Bearer ";
  if (request.authorization.starts_with(prefix)) return request.authorization.substr(prefix.size());
  return {};
}

}  // namespace

// --- answers -------------------------------------------------------------------------------

ScriptedAnswer cloud_error(unsigned status, std::string_view code, std::string_view message) {
  return ScriptedAnswer::json(status, envelope(code, message));
}

std::string IssuedSession::pair_json() const {
  // The ordered type keeps the keys as written here; the plain json type would sort them.
  nlohmann::ordered_json j = {
      {"accessToken", access_token},   {"accessTokenExpiresAt", access_expires_at},
      {"refreshToken", refresh_token}, {"refreshTokenExpiresAt", refresh_expires_at},
      {"sessionId", session_id},       {"user", {{"id", user_id}}}};
  return j.dump();
}

// --- shared state ----------------------------------------------------------------------------

struct FakeCloud::State {
  // A route made by route_once alone has no lasting handler. Once its queue is empty, answer_for
  // goes on to the built-in answers.
  struct Route {
    std::deque<ScriptedAnswer> once;
    std::optional<CloudHandler> lasting;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<CloudRequestRecord> records;
  std::uint64_t connections = 0;

  // Sessions are replaced but never erased. So each id in live_refresh can be looked up with at(),
  // and issue_session can number new sessions from the size of this map.
  std::map<std::string, IssuedSession> sessions;    // by session id, newest tokens
  std::map<std::string, std::int64_t> live_access;  // access token -> its expiry
  std::map<std::string, std::string> live_refresh;  // refresh token -> session id
  // When set, tokens past their expiry by this clock are refused.
  std::function<std::int64_t()> clock;
  int refreshes = 0;
  std::uint64_t serial = 0;
  // While unset, each refresh works out its own default expiries.
  std::optional<std::pair<std::int64_t, std::int64_t>> refresh_expiries;

  // Caller holds the lock.
  std::int64_t now() const { return clock ? clock() : now_ms(); }
  // A token still counts at its exact expiry: with expiry 1000 it is live at 1000 and expired at
  // 1001. Without a clock nothing expires.
  bool expired(std::int64_t expires_at) const { return clock && clock() > expires_at; }
  bool access_live(const std::string& token) const {
    auto it = live_access.find(token);
    return it != live_access.end() && !expired(it->second);
  }

  void note_connection(std::uint64_t number) {
    std::lock_guard lock(mutex);
    // Keeps the highest number seen, so a late note of an earlier connection cannot lower the
    // count.
    connections = std::max(connections, number);
  }

  void record(const CloudRequestRecord& request) {
    {
      std::lock_guard lock(mutex);
      records.push_back(request);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed.notify_all();
  }

  // Caller holds the lock.
  IssuedSession make_tokens(const std::string& session_id, const std::string& user_id,
                            std::int64_t access_exp, std::int64_t refresh_exp) {
    // One counter serves all sessions and is never reset, so no token text repeats: the first
    // session starts with "access-session-1-1", and an immediate refresh gives
    // "access-session-1-2".
    ++serial;
    IssuedSession s;
    s.access_token = fmt::format("access-{}-{}", session_id, serial);
    s.refresh_token = fmt::format("refresh-{}-{}", session_id, serial);
    s.access_expires_at = access_exp;
    s.refresh_expires_at = refresh_exp;
    s.session_id = session_id;
    s.user_id = user_id;
    // The old pair is revoked before the new one overwrites it, since this entry is where the old
    // token texts are found. At most one pair per session stays live.
    if (auto old = sessions.find(session_id); old != sessions.end()) {
      live_access.erase(old->second.access_token);
      live_refresh.erase(old->second.refresh_token);
    }
    sessions[session_id] = s;
    live_access[s.access_token] = access_exp;
    live_refresh[s.refresh_token] = session_id;
    return s;
  }

  // Takes the lock itself, so the caller must not hold it. Success revokes the token that was
  // presented, so using it a second time gives 401.
  ScriptedAnswer refresh(const CloudRequestRecord& request) {
    std::string token;
    // Invalid JSON, a missing key and a value that is not a string all throw, and all end in the
    // 400.
    try {
      auto body = nlohmann::json::parse(request.body);
      token = body.at("refreshToken").get<std::string>();
    } catch (const std::exception&) {
      return cloud_error(400, "bad_request", "A refresh token is required.");
    }
    std::lock_guard lock(mutex);
    auto it = live_refresh.find(token);
    if (it == live_refresh.end() || expired(sessions.at(it->second).refresh_expires_at))
      return cloud_error(401, "invalid_refresh_token", "That session has ended.");
    // Copied because make_tokens erases the live_refresh entry this text comes from.
    const std::string session_id = it->second;
    // A reference into the map entry that make_tokens overwrites; it copies the user id before
    // doing so.
    const IssuedSession& old = sessions.at(session_id);
    // The defaults are 900000 ms and 2592000000 ms. The second does not fit in 32 bits, hence the
    // LL.
    auto [access_exp, refresh_exp] =
        refresh_expiries.value_or(std::pair{now() + 15 * 60 * 1000, now() + 30LL * 86400000});
    IssuedSession fresh = make_tokens(session_id, old.user_id, access_exp, refresh_exp);
    ++refreshes;
    return ScriptedAnswer::json(200, fresh.pair_json());
  }

  // Picks the answer under the lock, but runs a handler or the built-in refresh only after
  // releasing it. Both may lock the same mutex, which a thread cannot take twice.
  ScriptedAnswer answer_for(const CloudRequestRecord& request) {
    std::optional<CloudHandler> handler;
    {
      std::lock_guard lock(mutex);
      auto it = routes.find({request.method, request.target});
      // The path is tried only if no route has the full target. With routes for "/a?x=1" and "/a",
      // a request for "/a?x=1" stays with the first even when its one-shot answers are used up.
      if (it == routes.end()) it = routes.find({request.method, request.path});
      if (it != routes.end()) {
        if (!it->second.once.empty()) {
          ScriptedAnswer a = std::move(it->second.once.front());
          it->second.once.pop_front();
          return a;
        }
        handler = it->second.lasting;
      }
    }
    if (handler) return (*handler)(request);
    if (request.method == "POST" && request.path == "/v1/auth/refresh") return refresh(request);
    return cloud_error(404, "not_found", "There is nothing here.");
  }
};

// --- server ----------------------------------------------------------------------------------

namespace {

CloudRequestRecord record_of(const http::request<http::string_body>& req, std::uint64_t conn) {
  CloudRequestRecord r;
  r.connection = conn;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.path = r.target.substr(0, r.target.find('?'));
  // Names are compared without regard to case. If a header repeats, the single field keeps the
  // last value while the list keeps them all.
  for (const auto& field : req) {
    std::string name(field.name_string());
    std::string value(field.value());
    if (beast::iequals(name, "Authorization")) r.authorization = value;
    if (beast::iequals(name, "Content-Type")) r.content_type = value;
    if (beast::iequals(name, "User-Agent")) r.user_agent = value;
    if (beast::iequals(name, "Host")) r.host = value;
    // Must stay last in the loop, since it moves the name and value away.
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  r.body = req.body();
  return r;
}

template <class Stream>
asio::awaitable<void> serve(Stream& stream, std::shared_ptr<FakeCloud::State> state,
                            std::uint64_t conn) {
  // Lives across requests because a read may already hold bytes of the next one; the parser is
  // made anew for each message.
  beast::flat_buffer buffer;
  bool drop_next = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 64 << 20 is 67108864 bytes, or 64 MiB. A larger body fails the read and ends the connection
    // without a record.
    parser.body_limit(64 << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, peer::kTuple);
    if (ec) co_return;
    const auto& req = parser.get();
    CloudRequestRecord record = record_of(req, conn);
    // Recorded before it is answered, so a client that has its answer can count on the request
    // being in the records.
    state->record(record);
    // The previous answer asked for this: the request is recorded, but serving ends with no
    // answer, as when a kept-alive connection dies on reuse.
    if (drop_next) co_return;

    ScriptedAnswer answer = state->answer_for(record);
    if (!co_await peer::play_answer(stream, answer, req.keep_alive())) co_return;
    drop_next = answer.drop_next_on_connection;
  }
}

}  // namespace

struct FakeCloud::Server {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<ssl::context> tls;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
};

FakeCloud::FakeCloud(FakeCloudOptions options)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  // Both texts are needed; with only one the fake serves plain HTTP.
  if (!options.tls_cert_chain_pem.empty() && !options.tls_key_pem.empty()) {
    server_->tls = peer::server_tls(options.tls_cert_chain_pem, options.tls_key_pem);
  }
  server_->acceptor = peer::listen_tcp(server_->ioc, "127.0.0.1", options.port);
  server_->port = server_->acceptor.local_endpoint().port();
  // The lambda holds shared copies of the state and TLS context. As a coroutine it reads them from
  // the closure, so the closure must outlive the connections it starts.
  peer::ConnectionHandler handler = [state = state_, tls = server_->tls](
                                        tcp::socket socket,
                                        std::uint64_t conn) -> asio::awaitable<void> {
    state->note_connection(conn);
    co_await peer::serve_maybe_tls(std::move(socket), tls.get(),
                                   [&](auto& stream) { return serve(stream, state, conn); });
  };
  asio::co_spawn(server_->ioc, peer::accept_connections(server_->acceptor, std::move(handler)),
                 asio::detached);
  // Started last, when the port, TLS context and accept loop are in place.
  server_->thread = std::thread([server = server_.get()] { server->ioc.run(); });
}

FakeCloud::~FakeCloud() {
  stop();
}

// Only the first call does the work, so the destructor may follow an explicit stop. Handlers must
// not call it: they run on the server thread, which cannot join itself.
void FakeCloud::stop() {
  if (server_->stopped.exchange(true)) return;
  server_->ioc.stop();
  if (server_->thread.joinable()) server_->thread.join();
  beast::error_code ignored;
  server_->acceptor.close(ignored);
}

std::uint16_t FakeCloud::port() const {
  return server_->port;
}

std::string FakeCloud::origin() const {
  return origin_with_host("127.0.0.1");
}

std::string FakeCloud::origin_with_host(std::string_view host) const {
  return fmt::format("{}://{}:{}", server_->tls ? "https" : "http", host, server_->port);
}

// Wraps the fixed answer in a handler that returns a copy each time, so both overloads store one
// kind of lasting answer.
void FakeCloud::route(std::string method, std::string path, ScriptedAnswer answer) {
  route(std::move(method), std::move(path),
        CloudHandler([answer = std::move(answer)](const CloudRequestRecord&) { return answer; }));
}

void FakeCloud::route(std::string method, std::string path, CloudHandler handler) {
  std::lock_guard lock(state_->mutex);
  // Replaces an earlier lasting handler but leaves queued one-shot answers in place, and those are
  // still used first.
  state_->routes[{std::move(method), std::move(path)}].lasting = std::move(handler);
}

void FakeCloud::route_once(std::string method, std::string path, ScriptedAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}].once.push_back(std::move(answer));
}

void FakeCloud::route_authorised(std::string method, std::string path, ScriptedAnswer answer) {
  // The state owns the routes and so this handler; a shared pointer here would form a cycle and
  // the state would never be freed.
  std::weak_ptr<State> weak = state_;
  route(std::move(method), std::move(path),
        CloudHandler([weak, answer = std::move(answer)](const CloudRequestRecord& request) {
          auto state = weak.lock();
          bool live = false;
          if (state) {
            std::lock_guard lock(state->mutex);
            live = state->access_live(bearer_of(request));
          }
          if (!live) return cloud_error(401, "unauthorized", "Sign in again.");
          return answer;
        }));
}

void FakeCloud::clear_routes() {
  std::lock_guard lock(state_->mutex);
  // Drops unused one-shot answers too. The built-in refresh answer stays, as it is not a route.
  state_->routes.clear();
}

IssuedSession FakeCloud::issue_session(std::string user_id, std::int64_t access_expires_at,
                                       std::int64_t refresh_expires_at) {
  std::lock_guard lock(state_->mutex);
  std::string session_id = fmt::format("session-{}", state_->sessions.size() + 1);
  return state_->make_tokens(session_id, user_id, access_expires_at, refresh_expires_at);
}

ScriptedAnswer FakeCloud::answer_refresh(const CloudRequestRecord& request) {
  // Can be called from a handler because answer_for has released the lock by then.
  return state_->refresh(request);
}

void FakeCloud::set_refresh_expiries(std::int64_t access_expires_at,
                                     std::int64_t refresh_expires_at) {
  std::lock_guard lock(state_->mutex);
  // Applies to later refreshes only, and stays in force until set again.
  state_->refresh_expiries = {access_expires_at, refresh_expires_at};
}

void FakeCloud::revoke_access_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  // The session's refresh token stays live, so a test can have a request refused and the refresh
  // after it succeed. An unknown token is ignored.
  state_->live_access.erase(token);
}

void FakeCloud::revoke_refresh_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->live_refresh.erase(token);
}

bool FakeCloud::access_token_live(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->access_live(token);
}

void FakeCloud::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(state_->mutex);
  // The clock is called with the lock held, so it must not call members of this object that take
  // the lock.
  state_->clock = std::move(clock);
}

std::optional<IssuedSession> FakeCloud::current_session(const std::string& session_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->sessions.find(session_id);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second;
}

int FakeCloud::refresh_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->refreshes;
}

std::vector<CloudRequestRecord> FakeCloud::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// The path may be given with or without a query: "/a" also finds "/a?x=1", while "/a?x=1" finds
// only that exact target.
std::vector<CloudRequestRecord> FakeCloud::requests_to(std::string_view method,
                                                       std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<CloudRequestRecord> out;
  for (const auto& r : state_->records)
    if (r.method == method && (r.path == path || r.target == path)) out.push_back(r);
  return out;
}

std::size_t FakeCloud::count(std::string_view method, std::string_view path) const {
  return requests_to(method, path).size();
}

std::vector<std::string> FakeCloud::bodies_to(std::string_view method,
                                              std::string_view path) const {
  std::vector<std::string> bodies;
  // requests_to returned copies, so moving the bodies out leaves the records whole.
  for (auto& r : requests_to(method, path)) bodies.push_back(std::move(r.body));
  return bodies;
}

std::uint64_t FakeCloud::connection_count() const {
  std::lock_guard lock(state_->mutex);
  // Not reset by clear_records, which empties only the request list.
  return state_->connections;
}

bool FakeCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // Counts what is already recorded, so it returns at once if n requests came before the call.
  // After clear_records the count starts from zero.
  return state_->changed.wait_for(lock, limit, [&] { return state_->records.size() >= n; });
}

void FakeCloud::clear_records() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace quorvel::testing
