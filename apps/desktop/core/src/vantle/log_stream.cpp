/*
 * Opens a log socket to a Vantle, reads entries from it one message at a time, and closes it.
 * open_web_app_log checks the app id, builds a tag from it and hands over to open_log_stream,
 * which does the connecting. Closing takes the LogStream by value, so a caller gives it up: either
 * awaiting close_log_stream, or passing it to limit_log_close, which finishes in a spawned task.
 */
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"
#include "vantle/logs.hpp"

namespace quorvel::vantle {
namespace net = platform::net;
namespace {

// Only letters, digits, dot, underscore and hyphen pass, so "my.app-1" is accepted while "a:b" and
// an empty id are refused.
bool is_web_app_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = platform::text::is_alnum(c) || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<std::expected<LogEntry, LogEnd>> LogStream::next_entry() {
  auto message = co_await socket_.read();
  // A failed read becomes the LogEnd the caller sees.
  if (!message) co_return std::unexpected(map_log_socket_error(message.error()));
  co_return parse_log_entry(message->data);
}

boost::asio::awaitable<std::expected<LogStream, VantleError>> open_log_stream(
    VantleApi api, std::string token, std::string package, std::optional<std::string> tag) {
  net::WsConnectOptions options;
  options.connect_to = api.endpoints;
  options.handshake_timeout = api.request_timeout;
  options.read_message_max = kLogMessageMax;
  auto socket =
      co_await net::websocket_connect(log_stream_url(api.address, token, package, tag), options);
  if (!socket) co_return std::unexpected(log_connect_error(socket.error()));
  co_return LogStream(std::move(*socket));
}

boost::asio::awaitable<std::expected<LogStream, VantleError>> open_web_app_log(VantleApi api,
                                                                               std::string token,
                                                                               std::string app_id) {
  // Checked before the id goes into the tag, so a bad id fails without a connection being tried.
  if (!is_web_app_id(app_id))
    co_return std::unexpected(
        VantleError::invalid("The Vantle app id is not one a log can be asked for."));
  std::string tag = "VantleWebApp:" + app_id;
  co_return co_await open_log_stream(std::move(api), std::move(token),
                                     std::string(kWebAppLogPackage), std::move(tag));
}

boost::asio::awaitable<void> close_log_stream(LogStream stream, std::optional<LogCloseFrame> frame,
                                              std::optional<Duration> limit) {
  co_await stream.socket().close(std::move(frame), limit);
}

void limit_log_close(boost::asio::any_io_executor executor, LogStream stream,
                     std::optional<LogCloseFrame> frame) {
  // The moved stream lives in the spawned coroutine's frame, which keeps the socket alive until
  // the close ends; kLogCloseLimit is the limit passed for it.
  platform::spawn(std::move(executor),
                  close_log_stream(std::move(stream), std::move(frame), kLogCloseLimit),
                  "vantle log close");
}

}  // namespace quorvel::vantle
