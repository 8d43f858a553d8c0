/*
 * Carries a test peer's connections from the listening socket to the bytes of an answer.
 * accept_connections() runs each accepted socket through guarded() as a detached coroutine, so a
 * slow connection does not hold up the next accept. response_of() builds a whole message for Beast
 * to write, while head_of() gives raw bytes for answers whose body is cut short; both take their
 * headers from with_content_type(). The accept loop holds the acceptor by reference, so the
 * acceptor must outlive it.
 */
#include "listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "text/ascii.hpp"

namespace quorvel::testing::peer {

namespace http = beast::http;

tcp::acceptor listen_tcp(asio::io_context& io, std::string_view address, std::uint16_t port) {
  tcp::endpoint endpoint(asio::ip::make_address(address), port);
  tcp::acceptor acceptor(io);
  acceptor.open(endpoint.protocol());
  // Has to be set before bind to count; it lets a fixed port be bound again while old connections
  // linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  return acceptor;
}

namespace {

asio::awaitable<void> guarded(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception&) {
    // A peer's connection that fails only ends that connection.
  }
}

}  // namespace

asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, ConnectionHandler serve) {
  std::uint64_t number = 0;
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) {
      // The is_open() test also ends the loop when a closed acceptor reports some other error,
      // which would otherwise be retried forever. The pause below keeps a lasting failure from
      // spinning.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      co_await sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Taken before the socket is moved into the handler. The number rises only on a successful
    // accept, so failed ones leave no gaps.
    auto ex = socket.get_executor();
    asio::co_spawn(ex, guarded(serve(std::move(socket), ++number)), asio::detached);
  }
}

std::shared_ptr<asio::ssl::context> server_tls(std::string_view chain_pem,
                                               std::string_view key_pem) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain(asio::buffer(chain_pem.data(), chain_pem.size()));
  ctx->use_private_key(asio::buffer(key_pem.data(), key_pem.size()), asio::ssl::context::pem);
  return ctx;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // A zero or negative delay returns without starting a timer.
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

asio::awaitable<void> hold_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(kTuple);
}

void close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

void abort_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  // Must come before close: a zero linger time drops unsent data and resets the connection.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

namespace {

Headers with_content_type(const ScriptedAnswer& answer) {
  Headers headers = answer.headers;
  if (answer.body.empty()) return headers;
  for (const auto& [name, value] : headers) {
    // The match ignores case, so a scripted "content-type" also keeps the default from being
    // added.
    if (platform::text::ascii_iequals(name, "Content-Type")) return headers;
  }
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

}  // namespace

http::response<http::string_body> response_of(const ScriptedAnswer& answer, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  bool framed = false;
  for (const auto& [name, value] : with_content_type(answer)) {
    if (platform::text::ascii_iequals(name, "Content-Length") ||
        platform::text::ascii_iequals(name, "Transfer-Encoding"))
      framed = true;
    // insert, unlike set, keeps repeated fields such as two Set-Cookie lines.
    response.insert(name, value);
  }
  response.body() = answer.body;
  // set replaces a scripted Connection field, so the header agrees with the close that follows.
  if (!keep_alive) response.set(http::field::connection, "close");
  if (answer.chunked) {
    response.chunked(true);
  } else if (!framed) {
    response.content_length(response.body().size());
  }
  return response;
}

std::string head_of(const ScriptedAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(answer.status))) +
                    "\r\n";
  for (const auto& [name, value] : with_content_type(answer)) out += name + ": " + value + "\r\n";
  // Counts the whole body even when the caller sends less: with a 10-byte body and 5 bytes sent,
  // the client is left waiting for 5 more.
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
  return out;
}

}  // namespace quorvel::testing::peer
