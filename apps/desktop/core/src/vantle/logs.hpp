// A Vantle's log stream: the WebSocket "v1/logs" of one package, its entries, why it ended,
// and its polite close in the background.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/websocket_client.hpp"
#include "vantle/api.hpp"
#include "vantle/error.hpp"

namespace quorvel::vantle {

// Largest log message and frame: a log line is far smaller.
inline constexpr std::size_t kLogMessageMax = 256 * 1024;
// How long the background close may take before the connection is simply dropped.
inline constexpr Duration kLogCloseLimit = std::chrono::seconds(1);

inline constexpr std::string_view kWebAppLogPackage = "co.ostravin.vantlebrowser";

// One log line as the Vantle sends it; a member that is not a string is absent.
struct LogEntry {
  std::optional<std::string> tag;
  std::optional<std::string> level;
  std::optional<std::string> timestamp;
  std::optional<std::string> message;
  std::optional<std::string> raw;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Why a log stream ended.
struct LogEnd {
  struct Closed {
    std::uint16_t code;  // 1005 when the Close frame carried none
    std::string reason;
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  struct Dropped {
    friend bool operator==(const Dropped&, const Dropped&) = default;
  };
  struct Broken {
    std::string text;
    friend bool operator==(const Broken&, const Broken&) = default;
  };
  std::variant<Closed, Dropped, Broken> kind;

  friend bool operator==(const LogEnd&, const LogEnd&) = default;
};

using LogCloseFrame = platform::net::WsCloseFrame;

// An open log stream. Read by one task at a time.
class LogStream {
 public:
  explicit LogStream(platform::net::WebSocket socket) : socket_(std::move(socket)) {}

  // The next entry, or why the stream ended (the same end again on every later read).
  boost::asio::awaitable<std::expected<LogEntry, LogEnd>> next_entry();

  platform::net::WebSocket& socket() { return socket_; }

 private:
  platform::net::WebSocket socket_;
};

// Opens "ws://{address}/v1/logs?package=..[&tag=..]&token=.." under the request time-out.
// The token travels only in the query.
boost::asio::awaitable<std::expected<LogStream, VantleError>> open_log_stream(
    VantleApi api, std::string token, std::string package, std::optional<std::string> tag);

// The log of a web game: the web-game host's log, filtered to the game's tag.
boost::asio::awaitable<std::expected<LogStream, VantleError>> open_web_app_log(VantleApi api,
                                                                               std::string token,
                                                                               std::string app_id);

// Sends a Close frame (the caller's, or none) and drains the stream until it ends, giving up
// after `limit` when one is given. Reports nothing.
boost::asio::awaitable<void> close_log_stream(LogStream stream, std::optional<LogCloseFrame> frame,
                                              std::optional<Duration> limit = std::nullopt);

// Starts close_log_stream as a detached task on `executor`, bounded by kLogCloseLimit.
void limit_log_close(boost::asio::any_io_executor executor, LogStream stream,
                     std::optional<LogCloseFrame> frame = std::nullopt);

// --- pure parts ---

// Every byte but ASCII letters, digits and "-", ".", ":", "_", "~" as "%XX".
std::string percent_encode_query(std::string_view text);

// The URL of a log stream. It carries the token: never put it into a message or a log.
std::string log_stream_url(const VantleAddress& address, std::string_view token,
                           std::string_view package, const std::optional<std::string>& tag);

// Reads one message (text or binary, as UTF-8 with replacement) as an entry.
LogEntry parse_log_entry(std::string_view data);

// Why a stream ended, from the WebSocket's end of reading.
LogEnd map_log_socket_error(const platform::net::WsEnd& end);

// The VantleError of a failed opening.
VantleError log_connect_error(const platform::net::WsConnectError& error);

std::string fmt_log_error(const LogEnd& end);

}  // namespace quorvel::vantle
