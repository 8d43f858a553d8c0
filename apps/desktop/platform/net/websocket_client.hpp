// WebSocket client (ws:// and wss://) over Beast: a bounded opening handshake, message
// limits, and read outcomes detailed enough for callers to tell a polite close from a
// dropped or broken connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "net/http_client.hpp"

namespace quorvel::platform::net {

inline constexpr std::size_t kWsDefaultMessageMax = 16 * 1024 * 1024;
inline constexpr std::size_t kWsReadBuffer = 128 * 1024;
// How much of a declined handshake's answer body is kept.
inline constexpr std::size_t kWsDeclinedBodyMax = 64 * 1024;

enum class WsControl { ping, pong, close };

struct WsConnectOptions {
  // The whole connect: name lookup, TCP, TLS and the upgrade. Unset: no limit.
  std::optional<Duration> handshake_timeout;
  // Largest message (and so largest frame) accepted; larger ends the stream `too_big`.
  std::size_t read_message_max = kWsDefaultMessageMax;
  // No User-Agent header when unset.
  std::optional<std::string> user_agent;
  // Added to the upgrade request.
  Headers extra_headers;
  // For wss: a context to verify with (e.g. a built-in root list). Unset: the system
  // store plus `extra_ca_file`. SNI, host-name check and TLS 1.2 minimum always apply.
  std::shared_ptr<ssl::context> ssl_context;
  std::optional<std::filesystem::path> extra_ca_file;
  // Called (on the stream's own strand) for every ping, pong and close frame received;
  // pings are answered automatically. Must not block.
  std::function<void(WsControl)> on_control;
  // When not empty, the only endpoints connected to: the URL's host is not looked up.
  std::vector<asio::ip::tcp::endpoint> connect_to;
};

enum class WsConnectErrorKind {
  timeout,    // handshake_timeout passed
  io,         // a socket or name-lookup failure: see `code`
  tls,        // TLS handshake or certificate verification
  declined,   // the server answered the upgrade with a status other than 101
  handshake,  // any other failure of the opening handshake
  invalid,    // the URL is not a usable ws:// or wss:// address, or TLS is unavailable
  cancelled,  // the awaiting coroutine was cancelled
};

struct WsConnectError {
  WsConnectErrorKind kind = WsConnectErrorKind::io;
  // The innermost cause; system errors keep their system category, so callers can compare
  // with std::errc::connection_refused and the like.
  std::error_code code;
  // The innermost cause's own wording.
  std::string text;
  // For `declined`: the server's status, headers and body (at most kWsDeclinedBodyMax
  // bytes; empty when the answer had none).
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

struct WsMessage {
  bool binary = false;
  // As received; a text message is not checked for valid UTF-8 (callers replace).
  std::string data;
};

enum class WsEndKind {
  closed,          // a Close frame came: `close_code` and `reason`
  end_of_stream,   // the peer ended the connection without the closing handshake
  already_closed,  // read after the stream had already ended (or after abort/close)
  io,              // a socket failure: see `code` (reset, aborted, broken pipe, ...)
  too_big,         // a message or frame larger than read_message_max
  protocol,        // the peer broke the WebSocket protocol: `text` is the violation
  tls,             // the TLS layer failed
  other,           // anything else
  cancelled,       // this read was cancelled; the stream goes on (not an end)
};

struct WsEnd {
  WsEndKind kind = WsEndKind::other;
  // For `closed`: the frame's code, or 1005 with an empty reason when it had none.
  std::uint16_t close_code = 0;
  std::string reason;
  std::error_code code;
  std::string text;
};

struct WsCloseFrame {
  std::uint16_t code = 1000;
  std::string reason;
};

// An open WebSocket. Messages are read by a task of its own into a small queue, so a
// `read()` may be raced against timers and cancelled without losing a message. Reads
// come from one task at a time; writes from one task at a time. Destroying it drops the
// connection at once.
class WebSocket {
 public:
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // The next message, or why the stream ended. Once it ended every further read gives
  // the same end again. A cancelled read gives `cancelled` and consumes no message.
  asio::awaitable<std::expected<WsMessage, WsEnd>> read();

  // Sends one text (or binary) message. A failure is the stream's end.
  asio::awaitable<std::expected<void, WsEnd>> write_text(std::string text);
  asio::awaitable<std::expected<void, WsEnd>> write_binary(std::string data);

  // Sends a Close frame (with `frame`'s code and reason, or with no payload when unset),
  // then reads and discards messages until the stream ends. With a `limit`, whatever is
  // under way when it passes is abandoned. The connection is dropped at the end either
  // way; nothing is reported.
  asio::awaitable<void> close(std::optional<WsCloseFrame> frame = std::nullopt,
                              std::optional<Duration> limit = std::nullopt);

  // Sends a Close frame as `close` does, allowing the send `send_limit`, and then drops the
  // connection without waiting for the peer's Close.
  asio::awaitable<void> send_close(std::optional<WsCloseFrame> frame, Duration send_limit);

  // Drops the connection at once (no Close frame). Safe to call from any thread.
  void abort();

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a WebSocket to `url` (ws:// or wss://); runs on the caller's executor.
asio::awaitable<std::expected<WebSocket, WsConnectError>> websocket_connect(
    std::string url, WsConnectOptions options = {});

}  // namespace quorvel::platform::net
