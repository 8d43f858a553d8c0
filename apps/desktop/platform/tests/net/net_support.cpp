#include "net_support.hpp"

#include "listener.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace quorvel::platform::net::test {

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}

// ---------------------------------------------------------------- TLS

std::shared_ptr<ssl::context> server_tls(const Pem& pem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(pem.chain_pem));
  ctx->use_private_key(asio::buffer(pem.key_pem), ssl::context::pem);
  return ctx;
}

// ---------------------------------------------------------------- HttpServer

HttpResponse make_response(unsigned status, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers) {
  HttpResponse res{static_cast<http::status>(status), 11};
  for (auto& [n, v] : headers) res.set(n, v);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

HttpServer::HttpServer(Handler handler, std::shared_ptr<ssl::context> tls)
    : handler_(std::move(handler)),
      tls_(std::move(tls)),
      acceptor_(::quorvel::testing::peer::listen_tcp(io_)) {
  port_ = acceptor_.local_endpoint().port();
  ::quorvel::testing::peer::ConnectionHandler accept =
      [this](asio::ip::tcp::socket socket, std::uint64_t) -> asio::awaitable<void> {
    ++connections_;
    return session(std::move(socket));
  };
  asio::co_spawn(io_, ::quorvel::testing::peer::accept_connections(acceptor_, std::move(accept)),
                 asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

HttpServer::~HttpServer() {
  io_.stop();
  thread_.join();
}

std::string HttpServer::origin(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

template <class Stream>
asio::awaitable<void> HttpServer::serve(Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    HttpRequest request = parser.release();
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    HttpResponse response = handler_(request);
    response.keep_alive(request.keep_alive() && response.keep_alive());
    auto [wec, w] = co_await http::async_write(stream, response, use_tuple);
    if (wec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> HttpServer::session(asio::ip::tcp::socket socket) {
  if (!tls_) {
    co_await serve(socket);
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }
  ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) co_return;
  co_await serve(stream);
  co_await stream.async_shutdown(use_tuple);
}

// ---------------------------------------------------------------- WsServer

WsServer::WsServer(Script script)
    : script_(std::move(script)), acceptor_(::quorvel::testing::peer::listen_tcp(io_)) {
  port_ = acceptor_.local_endpoint().port();
  ::quorvel::testing::peer::ConnectionHandler accept =
      [this](asio::ip::tcp::socket socket, std::uint64_t) { return session(std::move(socket)); };
  asio::co_spawn(io_, ::quorvel::testing::peer::accept_connections(acceptor_, std::move(accept)),
                 asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

WsServer::~WsServer() {
  io_.stop();
  thread_.join();
}

std::string WsServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> WsServer::upgrade_requests() const {
  std::lock_guard lock(mutex_);
  return upgrades_;
}

asio::awaitable<void> WsServer::session(asio::ip::tcp::socket socket) {
  WsStream ws(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> upgrade;
  auto [rec, n] = co_await http::async_read(ws.next_layer(), buffer, upgrade, use_tuple);
  if (rec) co_return;
  {
    std::lock_guard lock(mutex_);
    std::ostringstream text;
    text << upgrade.base();
    upgrades_.push_back(text.str());
  }
  auto [ec] = co_await ws.async_accept(upgrade, use_tuple);
  if (ec) co_return;
  co_await script_(ws);
}

}  // namespace quorvel::platform::net::test
