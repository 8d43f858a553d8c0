#include "fake_cloud.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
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

std::string bearer_of(const CloudRequestRecord& request) {
  constexpr std::string_view prefix = "Bearer ";
  if (request.authorization.starts_with(prefix)) return request.authorization.substr(prefix.size());
  return {};
}

}  // namespace

// --- answers -------------------------------------------------------------------------------

CloudAnswer CloudAnswer::json(unsigned status, std::string body) {
  CloudAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

CloudAnswer CloudAnswer::error(unsigned status, std::string_view code, std::string_view message) {
  return json(status, envelope(code, message));
}

CloudAnswer CloudAnswer::text(unsigned status, std::string body) {
  CloudAnswer a = json(status, std::move(body));
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return a;
}

CloudAnswer CloudAnswer::redirect(unsigned status, std::string location) {
  CloudAnswer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

CloudAnswer CloudAnswer::stall() {
  CloudAnswer a;
  a.kind = Kind::Stall;
  return a;
}

CloudAnswer CloudAnswer::close_no_answer() {
  CloudAnswer a;
  a.kind = Kind::CloseNoAnswer;
  return a;
}

CloudAnswer CloudAnswer::stall_in_body(std::string body) {
  CloudAnswer a;
  a.kind = Kind::StallInBody;
  a.body = std::move(body);
  return a;
}

CloudAnswer CloudAnswer::file(std::string path) {
  CloudAnswer a;
  a.kind = Kind::File;
  a.body = std::move(path);
  a.headers.emplace_back("Content-Type", "application/octet-stream");
  return a;
}

std::string IssuedSession::pair_json() const {
  nlohmann::ordered_json j = {
      {"accessToken", access_token},   {"accessTokenExpiresAt", access_expires_at},
      {"refreshToken", refresh_token}, {"refreshTokenExpiresAt", refresh_expires_at},
      {"sessionId", session_id},       {"user", {{"id", user_id}}}};
  return j.dump();
}

// --- shared state ----------------------------------------------------------------------------

struct FakeCloud::State {
  struct Route {
    std::deque<CloudAnswer> once;
    std::optional<CloudHandler> lasting;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<CloudRequestRecord> records;
  std::uint64_t connections = 0;

  std::map<std::string, IssuedSession> sessions;  // by session id, newest tokens
  std::set<std::string> live_access;
  std::map<std::string, std::string> live_refresh;  // refresh token -> session id
  int refreshes = 0;
  std::uint64_t serial = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> refresh_expiries;

  void record(const CloudRequestRecord& request) {
    {
      std::lock_guard lock(mutex);
      records.push_back(request);
    }
    changed.notify_all();
  }

  // Caller holds the lock.
  IssuedSession make_tokens(const std::string& session_id, const std::string& user_id,
                            std::int64_t access_exp, std::int64_t refresh_exp) {
    ++serial;
    IssuedSession s;
    s.access_token = fmt::format("access-{}-{}", session_id, serial);
    s.refresh_token = fmt::format("refresh-{}-{}", session_id, serial);
    s.access_expires_at = access_exp;
    s.refresh_expires_at = refresh_exp;
    s.session_id = session_id;
    s.user_id = user_id;
    if (auto old = sessions.find(session_id); old != sessions.end()) {
      live_access.erase(old->second.access_token);
      live_refresh.erase(old->second.refresh_token);
    }
    sessions[session_id] = s;
    live_access.insert(s.access_token);
    live_refresh[s.refresh_token] = session_id;
    return s;
  }

  CloudAnswer refresh(const CloudRequestRecord& request) {
    std::string token;
    try {
      auto body = nlohmann::json::parse(request.body);
      token = body.at("refreshToken").get<std::string>();
    } catch (const std::exception&) {
      return CloudAnswer::error(400, "bad_request", "A refresh token is required.");
    }
    std::lock_guard lock(mutex);
    auto it = live_refresh.find(token);
    if (it == live_refresh.end())
      return CloudAnswer::error(401, "invalid_refresh_token", "That session has ended.");
    const std::string session_id = it->second;
    const IssuedSession& old = sessions.at(session_id);
    auto [access_exp, refresh_exp] =
        refresh_expiries.value_or(std::pair{now_ms() + 15 * 60 * 1000, now_ms() + 30LL * 86400000});
    IssuedSession fresh = make_tokens(session_id, old.user_id, access_exp, refresh_exp);
    ++refreshes;
    return CloudAnswer::json(200, fresh.pair_json());
  }

  CloudAnswer answer_for(const CloudRequestRecord& request) {
    std::optional<CloudHandler> handler;
    {
      std::lock_guard lock(mutex);
      auto it = routes.find({request.method, request.target});
      if (it == routes.end()) it = routes.find({request.method, request.path});
      if (it != routes.end()) {
        if (!it->second.once.empty()) {
          CloudAnswer a = std::move(it->second.once.front());
          it->second.once.pop_front();
          return a;
        }
        handler = it->second.lasting;
      }
    }
    if (handler) return (*handler)(request);
    if (request.method == "POST" && request.path == "/v1/auth/refresh") return refresh(request);
    return CloudAnswer::error(404, "not_found", "There is nothing here.");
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
  for (const auto& field : req) {
    std::string name(field.name_string());
    std::string value(field.value());
    if (beast::iequals(name, "Authorization")) r.authorization = value;
    if (beast::iequals(name, "Content-Type")) r.content_type = value;
    if (beast::iequals(name, "User-Agent")) r.user_agent = value;
    if (beast::iequals(name, "Host")) r.host = value;
    r.headers.emplace_back(std::move(name), std::move(value));
  }
  r.body = req.body();
  return r;
}

http::response<http::string_body> response_of(const CloudAnswer& answer, bool keep_alive) {
  http::response<http::string_body> res;
  res.version(11);
  res.result(answer.status);
  bool has_type = false;
  for (const auto& [name, value] : answer.headers) {
    if (beast::iequals(name, "Content-Type")) has_type = true;
    res.insert(name, value);
  }
  if (!has_type && !answer.body.empty()) res.set(http::field::content_type, "application/json");
  res.body() = answer.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// Reads and drops whatever comes until the client closes (or the fake stops).
template <class Stream>
asio::awaitable<void> hold_open(Stream& stream) {
  char sink[1024];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// The file named by the answer's body, read in large pieces while it is sent, so that the fake
// does not hold back a client that reads fast.
template <class Stream>
asio::awaitable<bool> send_file(Stream& stream, const CloudAnswer& answer, bool keep_alive) {
  std::FILE* file = std::fopen(answer.body.c_str(), "rb");
  if (file == nullptr) co_return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(file, &std::fclose);
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  std::string head = fmt::format("HTTP/1.1 {} OK\r\n", answer.status);
  for (const auto& [name, value] : answer.headers) head += fmt::format("{}: {}\r\n", name, value);
  head += fmt::format("Content-Length: {}\r\nConnection: {}\r\n\r\n", size,
                      keep_alive ? "keep-alive" : "close");
  auto [hec, hn] =
      co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (hec) co_return false;
  std::vector<char> piece(1 << 20);
  for (;;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), file);
    if (n == 0) co_return true;
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(piece.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
}

template <class Stream>
asio::awaitable<void> serve(Stream& stream, std::shared_ptr<FakeCloud::State> state,
                            std::uint64_t conn) {
  beast::flat_buffer buffer;
  bool drop_next = false;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    auto [ec, n] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto& req = parser.get();
    CloudRequestRecord record = record_of(req, conn);
    state->record(record);
    if (drop_next) co_return;

    CloudAnswer answer = state->answer_for(record);
    if (answer.delay > 0ms) {
      asio::steady_timer timer(co_await asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    switch (answer.kind) {
      case CloudAnswer::Kind::Stall:
        co_await hold_open(stream);
        co_return;
      case CloudAnswer::Kind::CloseNoAnswer:
        co_return;
      case CloudAnswer::Kind::StallInBody: {
        std::string head = fmt::format(
            "HTTP/1.1 {} OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
            answer.status, answer.body.size());
        head += answer.body.substr(0, answer.body.size() / 2);
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head),
                                                    asio::as_tuple(asio::use_awaitable));
        if (!wec) co_await hold_open(stream);
        co_return;
      }
      case CloudAnswer::Kind::File: {
        const bool sent = co_await send_file(stream, answer, req.keep_alive());
        if (!sent || !req.keep_alive()) co_return;
        continue;
      }
      case CloudAnswer::Kind::Respond:
        break;
    }
    const bool keep_alive = req.keep_alive() && !answer.close_after;
    auto res = response_of(answer, keep_alive);
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !keep_alive) co_return;
    drop_next = answer.drop_next_on_connection;
  }
}

}  // namespace

struct FakeCloud::Server {
  asio::io_context ioc{1};
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> serve_plain(tcp::socket socket, std::shared_ptr<FakeCloud::State> state,
                                  std::uint64_t conn) {
  beast::tcp_stream stream(std::move(socket));
  co_await serve(stream, state, conn);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> serve_tls(tcp::socket socket, ssl::context& tls,
                                std::shared_ptr<FakeCloud::State> state, std::uint64_t conn) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await serve(stream, state, conn);
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(FakeCloud::Server* server,
                                  std::shared_ptr<FakeCloud::State> state) {
  for (;;) {
    auto [ec, socket] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) co_return;
      continue;
    }
    std::uint64_t conn;
    {
      std::lock_guard lock(state->mutex);
      conn = ++state->connections;
    }
    if (server->tls) {
      asio::co_spawn(server->ioc, serve_tls(std::move(socket), *server->tls, state, conn),
                     asio::detached);
    } else {
      asio::co_spawn(server->ioc, serve_plain(std::move(socket), state, conn), asio::detached);
    }
  }
}

}  // namespace

FakeCloud::FakeCloud(FakeCloudOptions options)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
  if (!options.tls_cert_chain_pem.empty() && !options.tls_key_pem.empty()) {
    server_->tls.emplace(ssl::context::tls_server);
    server_->tls->use_certificate_chain(asio::buffer(options.tls_cert_chain_pem));
    server_->tls->use_private_key(asio::buffer(options.tls_key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
  server_->acceptor.open(endpoint.protocol());
  server_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server_->acceptor.bind(endpoint);
  server_->acceptor.listen();
  server_->port = server_->acceptor.local_endpoint().port();
  asio::co_spawn(server_->ioc, accept_loop(server_.get(), state_), asio::detached);
  server_->thread = std::thread([server = server_.get()] { server->ioc.run(); });
}

FakeCloud::~FakeCloud() {
  stop();
}

void FakeCloud::stop() {
  if (server_->stopped.exchange(true)) return;
  asio::post(server_->ioc, [server = server_.get()] {
    beast::error_code ignored;
    server->acceptor.close(ignored);
  });
  server_->ioc.stop();
  if (server_->thread.joinable()) server_->thread.join();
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

void FakeCloud::route(std::string method, std::string path, CloudAnswer answer) {
  route(std::move(method), std::move(path),
        CloudHandler([answer = std::move(answer)](const CloudRequestRecord&) { return answer; }));
}

void FakeCloud::route(std::string method, std::string path, CloudHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}].lasting = std::move(handler);
}

void FakeCloud::route_once(std::string method, std::string path, CloudAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->routes[{std::move(method), std::move(path)}].once.push_back(std::move(answer));
}

void FakeCloud::route_authorised(std::string method, std::string path, CloudAnswer answer) {
  std::weak_ptr<State> weak = state_;
  route(std::move(method), std::move(path),
        CloudHandler([weak, answer = std::move(answer)](const CloudRequestRecord& request) {
          auto state = weak.lock();
          bool live = false;
          if (state) {
            std::lock_guard lock(state->mutex);
            live = state->live_access.contains(bearer_of(request));
          }
          if (!live) return CloudAnswer::error(401, "unauthorized", "Sign in again.");
          return answer;
        }));
}

void FakeCloud::clear_routes() {
  std::lock_guard lock(state_->mutex);
  state_->routes.clear();
}

IssuedSession FakeCloud::issue_session(std::string user_id, std::int64_t access_expires_at,
                                       std::int64_t refresh_expires_at) {
  std::lock_guard lock(state_->mutex);
  std::string session_id = fmt::format("session-{}", state_->sessions.size() + 1);
  return state_->make_tokens(session_id, user_id, access_expires_at, refresh_expires_at);
}

CloudAnswer FakeCloud::answer_refresh(const CloudRequestRecord& request) {
  return state_->refresh(request);
}

void FakeCloud::set_refresh_expiries(std::int64_t access_expires_at,
                                     std::int64_t refresh_expires_at) {
  std::lock_guard lock(state_->mutex);
  state_->refresh_expiries = {access_expires_at, refresh_expires_at};
}

void FakeCloud::revoke_access_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->live_access.erase(token);
}

void FakeCloud::revoke_refresh_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->live_refresh.erase(token);
}

bool FakeCloud::access_token_live(const std::string& token) const {
  std::lock_guard lock(state_->mutex);
  return state_->live_access.contains(token);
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

std::uint64_t FakeCloud::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool FakeCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->records.size() >= n; });
}

void FakeCloud::clear_records() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace quorvel::testing
