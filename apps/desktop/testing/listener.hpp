// The serving side shared by the test peers (built on Beast, never on our own client code, so a
// fault in the client cannot hide behind a matching fault in a peer): the one loopback listener
// and accept loop, plain or TLS connections, and the playing of a ScriptedAnswer.
#pragma once

#include <cstdio>
#include <memory>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "scripted_answer.hpp"

namespace quorvel::testing::peer {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An acceptor listening on `address` (127.0.0.1 by default; any loopback address, ::1, or a veth
// address inside a test's namespace) at `port` (0: one the system picks). Throws
// boost::system::system_error when it cannot bind.
tcp::acceptor listen_tcp(asio::io_context& io, std::string_view address = "127.0.0.1",
                         std::uint16_t port = 0);

// Serves one accepted connection; `number` counts the listener's connections from 1.
using ConnectionHandler = std::function<asio::awaitable<void>(tcp::socket, std::uint64_t number)>;

// Accepts until the acceptor is closed or its io_context stops; the caller keeps the acceptor
// and closes it when the peer stops (clients then see connections refused). Each connection is
// served on a strand of its own; an exception that escapes `serve` ends that connection only. A
// failed accept (no descriptor left) is tried again a moment later.
asio::awaitable<void> accept_connections(tcp::acceptor& acceptor, ConnectionHandler serve);

// A server TLS context presenting this chain and key (PEM texts).
std::shared_ptr<asio::ssl::context> server_tls(std::string_view chain_pem,
                                               std::string_view key_pem);

asio::awaitable<void> sleep_for(std::chrono::milliseconds d);
// Waits until the peer stops (its io_context is destroyed with this frame in it).
asio::awaitable<void> hold_forever();

// The TCP socket under a stream (a socket, a tcp_stream or a TLS stream over one).
template <class Stream>
tcp::socket& socket_of(Stream& stream) {
  auto& lowest = beast::get_lowest_layer(stream);
  if constexpr (std::is_same_v<std::decay_t<decltype(lowest)>, tcp::socket>) {
    return lowest;
  } else {
    return lowest.socket();
  }
}

// FIN, then close.
void close_socket(tcp::socket& socket);
// RST: SO_LINGER 0, then close.
void abort_socket(tcp::socket& socket);

// Reads and drops whatever the client still sends until it closes, so that closing afterwards
// sends a FIN rather than an RST.
template <class Stream>
asio::awaitable<void> drain_until_eof(Stream& stream) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) co_return;
  }
}

// Serves the socket as a plain tcp_stream, or over TLS after the server handshake when `tls`
// is given (a client that refuses the certificate ends the connection there). `serve` takes the
// stream; the socket is shut down after it.
template <class Serve>
asio::awaitable<void> serve_maybe_tls(tcp::socket socket, asio::ssl::context* tls, Serve serve) {
  if (tls == nullptr) {
    beast::tcp_stream stream(std::move(socket));
    co_await serve(stream);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (!ec) co_await serve(stream);
  boost::system::error_code ignored;
  socket_of(stream).shutdown(tcp::socket::shutdown_both, ignored);
}

// The answer's response: Content-Type "application/json" added when none is given and the body
// is not empty; Content-Length added unless the headers frame the body or it goes chunked.
beast::http::response<beast::http::string_body> response_of(const ScriptedAnswer& answer,
                                                            bool keep_alive);
// The head of the answer as bytes, with the body's full Content-Length.
std::string head_of(const ScriptedAnswer& answer);

// The file named by the answer's body, read in large pieces while it is sent, so that the peer
// does not hold back a client that reads fast. False when it could not all be sent.
template <class Stream>
asio::awaitable<bool> send_file(Stream& stream, const ScriptedAnswer& answer, bool keep_alive) {
  std::FILE* file = std::fopen(answer.body.c_str(), "rb");
  if (file == nullptr) co_return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owned(file, &std::fclose);
  std::fseek(file, 0, SEEK_END);
  const long size = std::ftell(file);
  std::fseek(file, 0, SEEK_SET);
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " OK\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(size) +
          "\r\nConnection: " + (keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
  auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
  if (hec) co_return false;
  std::vector<char> piece(1 << 20);
  for (;;) {
    const std::size_t n = std::fread(piece.data(), 1, piece.size(), file);
    if (n == 0) co_return true;
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(piece.data(), n), kTuple);
    if (ec) co_return false;
  }
}

// Plays a Respond, Stall, StallInBody, MidBodyClose, Reset or CloseNoAnswer answer (after its
// delay). True when the connection stays open for the next request.
template <class Stream>
asio::awaitable<bool> play_answer(Stream& stream, const ScriptedAnswer& answer, bool keep_alive) {
  using Kind = ScriptedAnswer::Kind;
  co_await sleep_for(answer.delay);
  switch (answer.kind) {
    case Kind::Respond:
    case Kind::Default: {
      const bool keep = keep_alive && !answer.close_after;
      auto response = response_of(answer, keep);
      auto [ec, n] = co_await beast::http::async_write(stream, response, kTuple);
      if (!ec && keep) co_return true;
      close_socket(socket_of(stream));
      co_return false;
    }
    case Kind::Stall:
      co_await drain_until_eof(stream);
      close_socket(socket_of(stream));
      co_return false;
    case Kind::StallUnread:
      co_await hold_forever();
      co_return false;
    case Kind::StallInBody:
    case Kind::MidBodyClose: {
      std::string wire = head_of(answer);
      const bool stall = answer.kind == Kind::StallInBody;
      const std::size_t partial =
          stall ? std::min(answer.partial_bytes ? answer.partial_bytes : answer.body.size() / 2,
                           answer.body.size())
                : std::min(answer.partial_bytes, answer.body.empty() ? 0 : answer.body.size() - 1);
      wire.append(answer.body, 0, partial);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(wire), kTuple);
      if (stall && !ec) co_await drain_until_eof(stream);
      close_socket(socket_of(stream));
      co_return false;
    }
    case Kind::Reset:
      abort_socket(socket_of(stream));
      co_return false;
    case Kind::CloseNoAnswer:
      close_socket(socket_of(stream));
      co_return false;
    case Kind::File:
      if (co_await send_file(stream, answer, keep_alive) && keep_alive) co_return true;
      close_socket(socket_of(stream));
      co_return false;
  }
  co_return false;
}

}  // namespace quorvel::testing::peer
