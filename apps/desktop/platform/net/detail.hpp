// Internals shared by the HTTP and WebSocket clients: URL targets, TLS set-up, name
// lookup with a deadline, error classification and wording.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel::platform::net::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Where a request goes, taken apart from its absolute URL.
struct Target {
  std::string scheme;       // "http", "https", "ws" or "wss"
  bool tls = false;         // https or wss
  std::string host;         // without IPv6 brackets, lower-cased names
  bool host_is_ip = false;  // an IPv4 or IPv6 literal
  std::uint16_t port = 0;
  std::string target;       // origin-form: path (at least "/") and query
  std::string host_header;  // host (bracketed IPv6) plus ":port" when not the default
  std::string url;          // the URL without its fragment

  // "scheme://host:port": the origin, used for pool keys and redirect rules.
  std::string origin() const;
  // "host:port" with bracketed IPv6: CONNECT target and proxy absolute-form authority.
  std::string authority() const;
};

// `websocket` selects ws/wss instead of http/https.
std::expected<Target, std::string> parse_target(std::string_view url, bool websocket);

// A client TLS context: system trust store, optional extra PEM authorities, TLS 1.2+.
std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file);

// Per connection: SNI for names, host-name (or IP) verification, peer verification and a
// TLS 1.2 minimum, whatever the context says.
error_code prepare_tls(SSL* ssl, const Target& target);

// Resolves and connects `stream` to host:port before `deadline` (none: no limit). The
// lookup is abandoned, not waited for, on time-out or cancellation. Returns
// beast::error::timeout when the deadline passed.
// Looks `host` up before `deadline` (none: no limit); the lookup is abandoned, not waited for,
// on time-out (beast::error::timeout) or cancellation.
asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, error_code>> lookup_host(
    asio::any_io_executor executor, std::string host, std::uint16_t port,
    std::optional<TimePoint> deadline);

// With `pinned` endpoints the host is not looked up: the connection goes to one of them.
asio::awaitable<error_code> connect_tcp(beast::tcp_stream& stream, const std::string& host,
                                        std::uint16_t port, std::optional<TimePoint> deadline,
                                        std::span<const asio::ip::tcp::endpoint> pinned = {});

// Sets or clears the stream's expiry.
void expire_at(beast::tcp_stream& stream, std::optional<TimePoint> deadline);

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b);
std::optional<TimePoint> after(std::optional<std::chrono::steady_clock::duration> d);

// What a failed Beast, Asio or OpenSSL operation means: the one place that reads their error
// codes. Each client turns these into its own error kinds.
enum class ErrorClass {
  timeout,             // a stream deadline passed (beast::error::timeout)
  cancelled,           // the operation was aborted (cancellation, or the socket closed under it)
  bad_descriptor,      // the socket was already closed
  eof,                 // the peer closed the TCP stream
  tls_truncated,       // the TLS stream ended without its closing alert
  tls,                 // any other TLS failure: handshake, verification, record layer
  http_end_of_stream,  // the peer closed before an HTTP message began
  http_partial,        // the peer closed inside an HTTP message
  http_body_limit,     // the HTTP body exceeded its cap
  http_header_limit,   // the HTTP header block exceeded its cap
  http_other,          // any other violation of HTTP
  ws_closed,           // a WebSocket Close frame came
  ws_too_big,          // a WebSocket message or frame exceeded its cap
  ws_other,            // any other violation of the WebSocket protocol
  system,              // a socket or name-lookup failure of the system
  other,
};
ErrorClass classify_error(const error_code& ec);

// The error's own wording (OpenSSL's reason for TLS errors, strerror for system ones).
std::string error_text(const error_code& ec);
std::error_code to_std(const error_code& ec);

bool is_token(std::string_view s);
bool is_field_value(std::string_view s);

}  // namespace quorvel::platform::net::detail
