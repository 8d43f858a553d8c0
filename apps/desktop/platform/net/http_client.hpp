// HTTP/1.1 client over Beast and OpenSSL: per-request deadlines, body caps, streamed
// bodies from file descriptors, streamed downloads, an optional redirect follower and
// environment proxy, a kept-alive connection pool, and failures that say in which phase
// they happened. It never retries on its own: callers decide from the phase.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace quorvel::platform::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

using Duration = std::chrono::steady_clock::duration;

inline constexpr std::size_t kDefaultMaxBody = 1024 * 1024;
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr unsigned kMaxRedirects = 10;

// An ordered list of header fields; names compare case-insensitively (ASCII).
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries);

  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  // Removes every field of that name.
  void remove(std::string_view name);

  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// An open file descriptor, closed when the last owner lets it go.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const noexcept { return fd_; }

  // Takes ownership of `fd` (which must be open) for sharing.
  static std::shared_ptr<const OwnedFd> adopt(int fd);

 private:
  int fd_;
};

// `length` bytes of an open file from `offset`, read with pread in 64 KiB pieces while
// sending (never the whole file in memory). The file must not shrink while it is sent:
// a short read fails the request in phase `send`.
struct FileRegion {
  std::shared_ptr<const OwnedFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // When set, hears the bytes of this region handed to the connection so far, after each write.
  // It runs on the connection's strand, so it must not block.
  std::function<void(std::uint64_t)> on_sent;
};

// One piece of a request body: in-memory bytes, or a region of a file.
using BodyPiece = std::variant<std::string, FileRegion>;

// Receives a 2xx answer's body piece by piece, in order, each piece non-empty. It runs on
// the connection's strand, so it must not block. Returning false stops the download: the
// answer is then returned with `Response::body_complete` false and the connection is
// not reused.
using BodySink = std::function<asio::awaitable<bool>(std::string_view)>;

struct Response;
// Sees a 2xx answer's status and headers (its body still empty) before the first piece goes to
// the sink, on the connection's strand. Returning false stops the download as the sink can.
using HeadCheck = std::function<bool(const Response&)>;

struct Request {
  std::string method = "GET";
  // Absolute http:// or https:// URL; its fragment is never sent.
  std::string url;
  // Sent as given, after the client's own (Host, User-Agent, Connection, Content-Length).
  // Host, Content-Length, Transfer-Encoding and Connection set here are ignored.
  Headers headers;
  // The body, sent with Content-Length equal to the sum of the pieces. No pieces: no
  // body and no Content-Length, unless a "Content-Length" header is given here (which is
  // then sent as given: use "0" for a bodiless POST). A single empty text piece sends
  // "Content-Length: 0".
  std::vector<BodyPiece> body;
  // The whole request: connecting, sending and reading the complete answer (all
  // redirects included). Unset: the client's default whole-request time-out, if any.
  std::optional<Duration> timeout;
  // Largest answer body kept in memory; more fails with `HttpErrorKind::too_large`.
  std::size_t max_body = kDefaultMaxBody;
  // When set, a 2xx answer's body goes to the sink instead of `Response::body`, with no
  // cap. Other answers are still read into `body` under `max_body`.
  BodySink sink;
  // Used only together with `sink`.
  HeadCheck on_head;
  // Only the status line and the head fields are read: the answer comes back as soon as they
  // have arrived, with no body and `body_complete` false, and its connection is not reused.
  bool head_only = false;
  // When not empty, the only endpoints connected to: the URL's host is not looked up (it still
  // names the Host field and the TLS peer). Dropped when a redirect leads elsewhere.
  std::vector<asio::ip::tcp::endpoint> connect_to;

  Request() = default;
  Request(std::string method_, std::string url_)
      : method(std::move(method_)), url(std::move(url_)) {}

  // Replaces the body with one in-memory piece.
  Request& set_body(std::string text);
  Request& append_body(std::string text);
  Request& append_body(FileRegion region);
  // The sum of the pieces' lengths.
  std::uint64_t body_length() const;
  // True when every piece is in memory (such a body can be sent again on a redirect).
  bool body_in_memory() const;
};

struct Response {
  std::uint16_t status = 0;
  std::string reason;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version = 11;
  Headers headers;
  // Empty when the body went to a sink.
  std::string body;
  // False only when a sink stopped the download early.
  bool body_complete = true;
  // The URL that gave this answer (differs from the request's after redirects).
  std::string url;
};

// Where a request failed.
enum class HttpPhase {
  connect,  // name lookup, TCP connect, proxy tunnel or TLS handshake: nothing was sent
  send,     // connected; sending the request failed
  read,     // sent; reading the answer failed
  timeout,  // the connect, read or whole-request time-out passed (socket closed)
};

enum class HttpErrorKind {
  io,               // a socket or name-lookup failure; `code` tells which
  tls,              // TLS handshake or certificate verification
  protocol,         // the peer's answer was not HTTP we can read (or ended early)
  too_large,        // the answer's header block or body exceeded its cap
  timeout,          // with phase `timeout`
  invalid_request,  // bad URL, unsupported scheme, bad header, unusable proxy setting
  redirect,         // too many redirects, or a redirect to http from https
  proxy,            // the proxy refused the tunnel
  file,             // reading a body file region failed
  cancelled,        // the awaiting coroutine was cancelled
};

struct HttpError {
  HttpPhase phase = HttpPhase::connect;
  HttpErrorKind kind = HttpErrorKind::io;
  // The request went over a kept-alive connection that an earlier request had used.
  bool reused_connection = false;
  // The innermost cause (system errors keep their system category).
  std::error_code code;
  // The innermost cause's own wording, e.g. "Connection refused".
  std::string text;

  bool is_timeout() const { return phase == HttpPhase::timeout; }
  bool is_too_large() const { return kind == HttpErrorKind::too_large; }
  // The connection was made and then broke while sending or reading (the failure a
  // stale kept-alive connection gives); never true for time-outs, caps, redirects or
  // cancellation.
  bool broke_after_connect() const;
};

// "connect", "send", "read" or "timeout".
std::string_view phase_name(HttpPhase phase);

struct ClientSettings {
  // No User-Agent header at all when unset.
  std::optional<std::string> user_agent;
  // Name lookup + TCP connect + proxy tunnel + TLS handshake.
  std::optional<Duration> connect_timeout;
  // Longest wait for the next part of an answer once it was sent.
  std::optional<Duration> read_timeout;
  // Whole-request time-out for requests that set none of their own.
  std::optional<Duration> request_timeout;
  // Redirects followed (at most kMaxRedirects); 0 returns a 3xx as an answer.
  unsigned follow_redirects = 0;
  // Read http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY for each
  // request. Off: the environment is never read.
  bool use_environment_proxy = false;
  // Unset: no connection is kept; each request opens its own with "Connection: close".
  // Set: a finished connection is kept and closed after being idle this long.
  std::optional<Duration> keep_alive_idle;
  // A PEM file of authorities trusted besides the system store (for https).
  std::optional<std::filesystem::path> extra_ca_file;
  // Replaces the default TLS context (system store + extra_ca_file). SNI, host-name
  // verification, peer verification and TLS 1.2 minimum are applied to each connection
  // regardless.
  std::shared_ptr<ssl::context> ssl_context;
};

// Connections run on strands of the executor of the request that opened them, so a client
// must be destroyed before the io_context its requests ran on.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Fails only when the extra CA file of the settings cannot be used. Without one (and without a
  // given context) the system's certificate store is loaded at the first TLS connection, on the
  // blocking pool; should that fail, every TLS connection fails in the connect phase.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(ClientSettings settings);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its answer (following redirects when configured). Runs on
  // the caller's executor; safe to call from many coroutines at once. Cancelling the
  // awaiting coroutine closes the connection promptly and gives `cancelled`.
  asio::awaitable<std::expected<Response, HttpError>> send(Request request);

  const ClientSettings& settings() const;
  // Closes every idle kept connection.
  void close_idle();

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Looks a host name up, giving up after `timeout` (none: no limit): the endpoints to pin a
// request to (Request::connect_to) after checking where they lead.
asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::error_code>> look_up_host(
    std::string host, std::uint16_t port, std::optional<Duration> timeout);

// --- Pure helpers (exposed for tests and the WebSocket client) ---

struct ProxyTarget {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  // "Basic ..." when the proxy URL carried a user name, else empty.
  std::string authorization;
};

using EnvGetter = std::function<std::optional<std::string>(const char* name)>;

// The proxy for a request to `scheme`://`host`:`port` by the environment's rules: for
// https https_proxy then HTTPS_PROXY (CONNECT tunnel), for http http_proxy then
// HTTP_PROXY (absolute-form request); none when no_proxy/NO_PROXY matches ("*", a host or
// domain suffix, an IP address or CIDR block, optionally with a port). An unusable proxy
// value is an error text.
std::expected<std::optional<ProxyTarget>, std::string> proxy_from_env(std::string_view scheme,
                                                                      std::string_view host,
                                                                      std::uint16_t port,
                                                                      const EnvGetter& getenv);

// True when `host` is matched by a no_proxy list.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port);

}  // namespace quorvel::platform::net
