#pragma once

// Helpers for the network tests: small Beast servers on loopback port 0 (on the test toolkit's
// listener), and the toolkit's worker threads, certificate authority and environment overrides.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "env.hpp"
#include "run.hpp"
#include "test_pki.hpp"

namespace quorvel::platform::net::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using namespace std::chrono_literals;

// The worker threads a client runs on, like the program's multi-threaded runtime.
using IoThreads = ::quorvel::testing::IoThreads;
using EnvOverride = ::quorvel::testing::EnvOverride;

// A throwaway certificate authority and the server certificates it signs.
using TestPki = ::quorvel::testing::TestAuthority;
using Pem = ::quorvel::testing::ServerCert;

// A server TLS context presenting this certificate.
std::shared_ptr<ssl::context> server_tls(const Pem& pem);

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// A Beast HTTP/1.1 server (optionally TLS) on 127.0.0.1, port 0, with its own thread.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit HttpServer(Handler handler, std::shared_ptr<ssl::context> tls = nullptr);
  ~HttpServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:port" or "https://127.0.0.1:port".
  std::string origin(const std::string& host = "127.0.0.1") const;
  std::size_t connections() const { return connections_.load(); }
  std::vector<HttpRequest> requests() const;

 private:
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream);
  asio::awaitable<void> session(asio::ip::tcp::socket socket);

  Handler handler_;
  std::shared_ptr<ssl::context> tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

HttpResponse make_response(unsigned status, std::string body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {});

using WsStream = beast::websocket::stream<beast::tcp_stream>;

// A Beast WebSocket server on 127.0.0.1, port 0: every connection is accepted and handed
// to the script.
class WsServer {
 public:
  using Script = std::function<asio::awaitable<void>(WsStream&)>;
  explicit WsServer(Script script);
  ~WsServer();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<std::string> upgrade_requests() const;

 private:
  asio::awaitable<void> session(asio::ip::tcp::socket socket);

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> upgrades_;
  std::thread thread_;
};

}  // namespace quorvel::platform::net::test
