/*
 * Accepts loopback connections on one background thread, notes the first line of each request
 * head, then joins the client to a loopback target in both directions. The constructor binds and
 * spawns the accept loop before it starts the thread that runs the context. All coroutines share
 * that thread, so only the recorded lines, which other threads read, need the mutex. The
 * destructor stops the context and joins the thread before the shared state is released.
 */
#include "connect_proxy.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quorvel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ConnectProxy::Impl {
  // Declared first so that it is built before the acceptor that uses it and destroyed after it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

namespace {

// Copies one direction until a read or write fails or the sender closes. Both pumps of a tunnel
// share the sockets, so each socket lives until the later pump ends.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[16 * 1024];
  for (;;) {
    auto [ec, n] =
        co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] =
        co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Closes only the sending half, so the peer sees the end of this direction while the opposite
  // pump can still deliver.
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> handle(ConnectProxy::Impl* impl, tcp::socket socket) {
  auto client = std::make_shared<tcp::socket>(std::move(socket));
  asio::streambuf head;
  auto [ec, n] = co_await asio::async_read_until(*client, head, "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The read may run past the blank line; n counts the bytes up to and including it, so only the
  // head is taken.
  std::string text(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + n);
  head.consume(n);
  std::string line = text.substr(0, text.find("\r\n"));
  {
    std::lock_guard lock(impl->mutex);
    impl->lines.push_back(line);
  }
  auto refuse = [&](std::string_view status) -> asio::awaitable<void> {
    std::string answer =
        fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    co_await asio::async_write(*client, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  };
  if (!line.starts_with("CONNECT ")) {
    co_await refuse("405 Method Not Allowed");
    co_return;
  }
  // The 8 is the length of "CONNECT ". For "CONNECT localhost:4431 HTTP/1.1" the next space is at
  // 22, so 14 characters are taken: "localhost:4431".
  std::string authority = line.substr(8, line.find(' ', 8) - 8);
  // The last colon splits off the port because an IPv6 host has colons itself: "[::1]:443" gives
  // "[::1]" and "443", and the brackets are then stripped.
  auto colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  std::string port = authority.substr(colon + 1);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  // Never tunnel off the machine.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code aec;
  // This parses address literals and resolves no names, so every name except localhost ends in the
  // 403 below.
  auto address = asio::ip::make_address(host, aec);
  if (aec || !address.is_loopback()) {
    co_await refuse("403 Forbidden");
    co_return;
  }
  auto upstream = std::make_shared<tcp::socket>(impl->ioc);
  auto [cec] = co_await upstream->async_connect(
      tcp::endpoint(address, static_cast<std::uint16_t>(std::stoi(port))),
      asio::as_tuple(asio::use_awaitable));
  if (cec) {
    co_await refuse("502 Bad Gateway");
    co_return;
  }
  std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  co_await asio::async_write(*client, asio::buffer(ok), asio::as_tuple(asio::use_awaitable));
  // One direction is spawned and the other awaited here, so both run at the same time.
  asio::co_spawn(impl->ioc, pump(client, upstream), asio::detached);
  co_await pump(upstream, client);
}

asio::awaitable<void> accept_loop(ConnectProxy::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(impl->ioc, handle(impl, std::move(socket)), asio::detached);
  }
}

}  // namespace

ConnectProxy::ConnectProxy() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Port 0 let the system choose a free port; the real number is known only after the bind.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->ioc, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t ConnectProxy::port() const {
  return impl_->port;
}

std::string ConnectProxy::url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->port);
}

std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

}  // namespace quorvel::testing
