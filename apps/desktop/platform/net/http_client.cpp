#include "net/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "net/detail.hpp"
#include "runtime/blocking_once.hpp"
#include "runtime/on_strand.hpp"
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"

namespace quorvel::platform::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using detail::error_code;
using detail::Target;
using detail::TimePoint;
using TlsContext = std::expected<std::shared_ptr<ssl::context>, std::string>;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::size_t kPiecesPerWrite = 8;
// One sendfile call moves at most this much, so progress is heard along the way.
constexpr std::size_t kSendfileMax = 4 * 1024 * 1024;
// What a file going out by sendfile may leave unsent in the kernel. Unbounded, the socket takes
// megabytes beyond what the peer's window lets out, and that backlog is then sent from the peer's
// side whenever it reads and opens its window: a peer on this machine does the sending's work
// besides its own and slows down. The window in flight still grows as the connection allows.
constexpr int kSendfileUnsent = 64 * 1024;
// A streamed answer is taken from the socket in pieces of up to this size.
constexpr std::size_t kReadPiece = 256 * 1024;

// asio::async_write's own completion conditions let each write_some carry at most 64 KiB, which
// would split every batch back into pieces; this one offers the socket all that is left.
struct TransferWhole {
  std::size_t size;
  std::size_t operator()(const error_code& ec, std::size_t done) const {
    return ec || done >= size ? 0 : size - done;
  }
};

}  // namespace

// ---------------------------------------------------------------- Headers, fd, Request

Headers::Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return text::ascii_iequals(e.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (text::ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_) {
    if (text::ascii_iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const OwnedFd> OwnedFd::adopt(int fd) {
  return std::make_shared<OwnedFd>(fd);
}

Request& Request::set_body(std::string text) {
  body.clear();
  body.emplace_back(std::move(text));
  return *this;
}

Request& Request::append_body(std::string text) {
  body.emplace_back(std::move(text));
  return *this;
}

Request& Request::append_body(FileRegion region) {
  body.emplace_back(std::move(region));
  return *this;
}

std::uint64_t Request::body_length() const {
  std::uint64_t total = 0;
  for (const auto& piece : body) {
    if (const auto* text = std::get_if<std::string>(&piece)) {
      total += text->size();
    } else {
      total += std::get<FileRegion>(piece).length;
    }
  }
  return total;
}

bool Request::body_in_memory() const {
  return std::all_of(body.begin(), body.end(),
                     [](const BodyPiece& p) { return std::holds_alternative<std::string>(p); });
}

bool HttpError::broke_after_connect() const {
  return (phase == HttpPhase::send || phase == HttpPhase::read) &&
         (kind == HttpErrorKind::io || kind == HttpErrorKind::protocol ||
          kind == HttpErrorKind::tls);
}

std::string_view phase_name(HttpPhase phase) {
  switch (phase) {
    case HttpPhase::connect:
      return "connect";
    case HttpPhase::send:
      return "send";
    case HttpPhase::read:
      return "read";
    case HttpPhase::timeout:
      return "timeout";
  }
  return "unknown";
}

// ---------------------------------------------------------------- connections

namespace {

// One connection, used by one exchange at a time; everything on it runs on its strand.
struct Conn {
  Conn(const asio::any_io_executor& ex, std::string key_)
      : strand(asio::make_strand(ex)), idle_timer(strand), key(std::move(key_)) {}

  asio::strand<asio::any_io_executor> strand;
  std::optional<beast::tcp_stream> plain;
  std::optional<ssl::stream<beast::tcp_stream>> tls;
  std::shared_ptr<ssl::context> tls_context;  // outlives `tls`
  asio::steady_timer idle_timer;
  const std::string key;
  std::uint64_t idle_generation = 0;  // guarded by the pool's mutex

  bool open() const { return tls || plain; }
  beast::tcp_stream& tcp() { return tls ? tls->next_layer() : *plain; }

  void close() {
    if (open()) {
      error_code ignored;
      tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      tcp().close();
    }
    tls.reset();
    plain.reset();
  }

  // A kept connection the server closed (or wrote to unasked) is not worth a request.
  bool still_usable() {
    if (!open() || !tcp().socket().is_open()) return false;
    char byte;
    const ssize_t n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    // TLS may carry a late session ticket; plain HTTP must be silent between answers.
    return tls.has_value();
  }
};

struct Hop {
  Target target;
  std::string method;
  Headers headers;
  bool send_body = true;
  std::optional<ProxyTarget> proxy;
  std::optional<TimePoint> deadline;
  std::shared_ptr<Request> request;  // body pieces, max_body, sink
  std::vector<asio::ip::tcp::endpoint> connect_to;
};

HttpError make_error(HttpPhase phase, HttpErrorKind kind, bool reused, std::error_code code,
                     std::string text) {
  HttpError e;
  e.phase = phase;
  e.kind = kind;
  e.reused_connection = reused;
  e.code = code;
  e.text = std::move(text);
  return e;
}

// Classifies a failed operation of the given phase.
HttpError classify(const error_code& ec, HttpPhase phase, bool reused) {
  using C = detail::ErrorClass;
  const auto fail = [&](HttpErrorKind kind, std::string text) {
    return make_error(phase, kind, reused, detail::to_std(ec), std::move(text));
  };
  switch (detail::classify_error(ec)) {
    case C::timeout:
      return make_error(HttpPhase::timeout, HttpErrorKind::timeout, reused,
                        std::make_error_code(std::errc::timed_out), "timed out");
    case C::cancelled:
      return fail(HttpErrorKind::cancelled, "the request was cancelled");
    case C::http_body_limit:
      return fail(HttpErrorKind::too_large, "the answer's body is larger than allowed");
    case C::http_header_limit:
      return fail(HttpErrorKind::too_large, "the answer's header is larger than allowed");
    case C::http_other:
      return fail(HttpErrorKind::protocol, ec.message());
    case C::tls:
    case C::tls_truncated:
      return fail(HttpErrorKind::tls, detail::error_text(ec));
    case C::http_end_of_stream:
    case C::http_partial:
    case C::bad_descriptor:
    case C::eof:
    case C::ws_closed:
    case C::ws_too_big:
    case C::ws_other:
    case C::system:
    case C::other:
      break;
  }
  return fail(HttpErrorKind::io, detail::error_text(ec));
}

std::optional<std::string> real_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---------------------------------------------------------------- client

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
  ClientSettings settings;
  // Loading the system's certificate store takes tens of milliseconds, and programs make their
  // clients while they start: unless the settings give a context or an extra CA file, the
  // context is made at the first TLS connection, on the blocking pool, and shared from then on
  // (each connection holds it too, so it outlives them all).
  std::optional<platform::BlockingOnce<TlsContext>> tls_context;
  std::mutex mutex;
  std::multimap<std::string, std::shared_ptr<Conn>> idle;  // guarded by mutex

  std::shared_ptr<Conn> take_idle(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto conn = std::move(it->second);
    idle.erase(it);
    return conn;
  }

  // On the connection's strand.
  void put_idle(const std::shared_ptr<Conn>& conn) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mutex);
      generation = ++conn->idle_generation;
      idle.emplace(conn->key, conn);
    }
    conn->idle_timer.expires_after(*settings.keep_alive_idle);
    conn->idle_timer.async_wait([weak = weak_from_this(), conn, generation](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mutex);
        auto [first, last] = self->idle.equal_range(conn->key);
        auto it = std::find_if(first, last, [&](const auto& e) { return e.second == conn; });
        if (it == last || conn->idle_generation != generation) return;
        self->idle.erase(it);
      }
      conn->close();
    });
  }

  void close_idle() {
    std::multimap<std::string, std::shared_ptr<Conn>> taken;
    {
      std::lock_guard lock(mutex);
      taken.swap(idle);
    }
    for (auto& [key, conn] : taken) {
      asio::post(conn->strand, [conn] {
        conn->idle_timer.cancel();
        conn->close();
      });
    }
  }

  asio::awaitable<std::expected<Response, HttpError>> run(std::shared_ptr<Request> request);
};

namespace {

using Result = std::expected<Response, HttpError>;

asio::awaitable<HttpError> connect_conn(std::shared_ptr<HttpClient::Impl> client,
                                        std::shared_ptr<Conn> conn, const Hop& hop, bool& failed) {
  failed = true;
  const auto deadline =
      detail::earliest(hop.deadline, detail::after(client->settings.connect_timeout));
  const std::string& host = hop.proxy ? hop.proxy->host : hop.target.host;
  const std::uint16_t port = hop.proxy ? hop.proxy->port : hop.target.port;
  conn->plain.emplace(conn->strand);
  std::span<const asio::ip::tcp::endpoint> pinned;
  if (!hop.proxy) pinned = hop.connect_to;
  if (auto ec = co_await detail::connect_tcp(*conn->plain, host, port, deadline, pinned)) {
    co_return classify(ec, HttpPhase::connect, false);
  }
  if (hop.proxy && hop.target.tls) {
    std::string connect = "CONNECT " + hop.target.authority() +
                          " HTTP/1.1\r\nHost: " + hop.target.authority() + "\r\n";
    if (!hop.proxy->authorization.empty()) {
      connect += "Proxy-Authorization: " + hop.proxy->authorization + "\r\n";
    }
    if (client->settings.user_agent)
      connect += "User-Agent: " + *client->settings.user_agent + "\r\n";
    connect += "\r\n";
    detail::expire_at(*conn->plain, deadline);
    auto [wec, written] =
        co_await asio::async_write(*conn->plain, asio::buffer(connect), use_tuple);
    (void)written;
    if (wec) co_return classify(wec, HttpPhase::connect, false);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    parser.header_limit(kMaxHeaderBytes);
    beast::flat_buffer buffer;
    auto [rec, read] = co_await http::async_read_header(*conn->plain, buffer, parser, use_tuple);
    (void)read;
    if (rec) co_return classify(rec, HttpPhase::connect, false);
    const unsigned status = parser.get().result_int();
    if (status / 100 != 2) {
      co_return make_error(HttpPhase::connect, HttpErrorKind::proxy, false,
                           std::make_error_code(std::errc::connection_refused),
                           "the proxy refused the tunnel (HTTP " + std::to_string(status) + ")");
    }
    if (buffer.size() != 0) {
      co_return make_error(HttpPhase::connect, HttpErrorKind::proxy, false,
                           std::make_error_code(std::errc::protocol_error),
                           "the proxy sent data before the tunnel was used");
    }
  }
  if (hop.target.tls) {
    auto context = co_await client->tls_context->get();
    if (!context) {
      co_return make_error(HttpPhase::connect, HttpErrorKind::tls, false,
                           std::make_error_code(std::errc::io_error), context.error());
    }
    conn->tls_context = std::move(*context);
    conn->tls.emplace(std::move(*conn->plain), *conn->tls_context);
    conn->plain.reset();
    if (auto ec = detail::prepare_tls(conn->tls->native_handle(), hop.target)) {
      co_return make_error(HttpPhase::connect, HttpErrorKind::tls, false, detail::to_std(ec),
                           detail::error_text(ec));
    }
    detail::expire_at(conn->tcp(), deadline);
    auto [ec] = co_await conn->tls->async_handshake(ssl::stream_base::client, use_tuple);
    if (ec) {
      HttpError e = classify(ec, HttpPhase::connect, false);
      const long verify = SSL_get_verify_result(conn->tls->native_handle());
      if (e.kind == HttpErrorKind::tls && verify != X509_V_OK) {
        e.text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      }
      co_return e;
    }
  }
  failed = false;
  co_return HttpError{};
}

std::string build_head(const ClientSettings& settings, const Hop& hop, bool keep_alive) {
  const bool absolute_form = hop.proxy && !hop.target.tls;
  std::string head = hop.method + " " + (absolute_form ? hop.target.url : hop.target.target) +
                     " HTTP/1.1\r\nHost: " + hop.target.host_header + "\r\n";
  if (settings.user_agent && !hop.headers.contains("user-agent")) {
    head += "User-Agent: " + *settings.user_agent + "\r\n";
  }
  if (absolute_form && !hop.proxy->authorization.empty()) {
    head += "Proxy-Authorization: " + hop.proxy->authorization + "\r\n";
  }
  const bool has_body = hop.send_body && !hop.request->body.empty();
  for (const auto& [name, value] : hop.headers) {
    if (text::ascii_iequals(name, "host") || text::ascii_iequals(name, "connection") ||
        text::ascii_iequals(name, "transfer-encoding") ||
        (has_body && text::ascii_iequals(name, "content-length"))) {
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  if (!keep_alive) head += "Connection: close\r\n";
  if (has_body) head += "Content-Length: " + std::to_string(hop.request->body_length()) + "\r\n";
  head += "\r\n";
  return head;
}

// Hands the kernel what the socket takes at once, without a round through the reactor: on a fast
// link every completion would otherwise wake another worker. Errors are left to the asynchronous
// write that follows, which meets them again and reports them as usual.
std::size_t send_now(beast::tcp_stream& stream, const char* data, std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(stream.socket().native_handle(), data + sent, size - sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return sent;
}

// sendfile(2) has no MSG_NOSIGNAL: a peer that went away would raise SIGPIPE, which ends the
// process. The signal is held back in this thread and taken off again.
ssize_t sendfile_quietly(int socket, int file, off_t* offset, std::size_t count) {
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::sendfile(socket, file, offset, count);
  const int error = errno;
  if (n < 0 && error == EPIPE && !was_pending) {
    const timespec none{0, 0};
    sigtimedwait(&pipe_only, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return n;
}

// The request's deadline over all the waits of one file region: one timer for the region, not one
// raced against every wait, which with a small unsent bound come often. Lives on the connection's
// strand, as the waits do; once the region is over the timer touches nothing.
class RegionDeadline {
 public:
  RegionDeadline(asio::ip::tcp::socket& socket, std::optional<TimePoint> deadline)
      : state_(std::make_shared<State>()) {
    if (!deadline) return;
    timer_.emplace(socket.get_executor(), *deadline);
    timer_->async_wait([state = state_, &socket](const error_code& ec) {
      if (ec || state->over) return;
      state->expired = true;
      socket.cancel();
    });
  }
  ~RegionDeadline() {
    state_->over = true;
    if (timer_) timer_->cancel();
  }
  RegionDeadline(const RegionDeadline&) = delete;
  RegionDeadline& operator=(const RegionDeadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    bool expired = false;
    bool over = false;
  };
  std::shared_ptr<State> state_;
  std::optional<asio::steady_timer> timer_;
};

struct KernelSent {
  std::uint64_t sent = 0;          // bytes of the region that went out
  std::optional<HttpError> error;  // set: the request failed
};

// A file region over plain TCP goes from the page cache to the socket without passing through
// this process (sendfile). Stops early, without an error, only when the kernel cannot send this
// file that way before anything was sent; the caller sends the rest itself.
asio::awaitable<KernelSent> sendfile_region(beast::tcp_stream& stream, const Hop& hop,
                                            const FileRegion& region, bool reused,
                                            const asio::cancellation_state& cancel) {
  KernelSent out;
  auto& socket = stream.socket();
  const RegionDeadline deadline(socket, hop.deadline);
  // A kernel without the option sends as before.
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kSendfileUnsent,
               sizeof kSendfileUnsent);
  off_t offset = static_cast<off_t>(region.offset);
  while (out.sent < region.length) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(region.length - out.sent, kSendfileMax));
    const ssize_t n = sendfile_quietly(socket.native_handle(), region.file->get(), &offset, want);
    if (n > 0) {
      out.sent += static_cast<std::uint64_t>(n);
      if (region.on_sent) region.on_sent(out.sent);
      error_code late;
      if (hop.deadline && detail::Clock::now() >= *hop.deadline) late = beast::error::timeout;
      if (cancel.cancelled() != asio::cancellation_type::none)
        late = asio::error::operation_aborted;
      if (late) {
        out.error = classify(late, HttpPhase::send, reused);
        co_return out;
      }
      continue;
    }
    if (n == 0) {
      out.error = make_error(HttpPhase::send, HttpErrorKind::file, reused,
                             std::make_error_code(std::errc::io_error),
                             "the file ended before its expected length");
      co_return out;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EINVAL || err == ENOSYS) && out.sent == 0) co_return out;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      out.error =
          classify(error_code(err, boost::system::system_category()), HttpPhase::send, reused);
      co_return out;
    }
    // The socket is full: wait until it takes more, within the request's deadline.
    auto [waited] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
    if (deadline.expired()) waited = beast::error::timeout;
    if (waited) {
      out.error = classify(waited, HttpPhase::send, reused);
      co_return out;
    }
  }
  co_return out;
}

template <class Stream>
asio::awaitable<std::optional<HttpError>> send_request(Stream& stream, const Hop& hop,
                                                       std::string head, bool reused) {
  std::string out = std::move(head);
  auto flush = [&]() -> asio::awaitable<error_code> {
    if (out.empty()) co_return error_code{};
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
    (void)n;
    out.clear();
    co_return ec;
  };
  if (hop.send_body) {
    for (const auto& piece : hop.request->body) {
      if (const auto* text = std::get_if<std::string>(&piece)) {
        if (out.size() + text->size() <= kPiece) {
          out += *text;
          continue;
        }
        if (auto ec = co_await flush()) co_return classify(ec, HttpPhase::send, reused);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(*text), use_tuple);
        (void)n;
        if (ec) co_return classify(ec, HttpPhase::send, reused);
        continue;
      }
      const auto& region = std::get<FileRegion>(piece);
      if (auto ec = co_await flush()) co_return classify(ec, HttpPhase::send, reused);
      if (!region.file || region.file->get() < 0) {
        co_return make_error(HttpPhase::send, HttpErrorKind::file, reused,
                             std::make_error_code(std::errc::bad_file_descriptor),
                             "the file to send is not open");
      }
      const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
      std::uint64_t offset = region.offset;
      std::uint64_t left = region.length;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        auto by_kernel = co_await sendfile_region(stream, hop, region, reused, cancel);
        if (by_kernel.error) co_return std::move(by_kernel.error);
        offset += by_kernel.sent;
        left -= by_kernel.sent;
      }
      // The file is read in 64 KiB pieces, but several pieces go out in one write: one wake-up
      // per piece costs far more than the copy on a fast local network.
      std::vector<char> batch(left > 0 ? kPiece * kPiecesPerWrite : 0);
      while (left > 0) {
        std::size_t filled = 0;
        while (left > filled && filled < batch.size()) {
          const std::size_t want =
              static_cast<std::size_t>(std::min<std::uint64_t>(left - filled, kPiece));
          const ssize_t got = ::pread(region.file->get(), batch.data() + filled, want,
                                      static_cast<off_t>(offset + filled));
          if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            co_return make_error(HttpPhase::send, HttpErrorKind::file, reused,
                                 std::error_code(err, std::system_category()), std::strerror(err));
          }
          if (got == 0) {
            co_return make_error(HttpPhase::send, HttpErrorKind::file, reused,
                                 std::make_error_code(std::errc::io_error),
                                 "the file ended before its expected length");
          }
          filled += static_cast<std::size_t>(got);
        }
        std::size_t sent = 0;
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
          sent = send_now(stream, batch.data(), filled);
          if (sent == filled) {
            // Nothing waited, so neither the deadline nor a cancellation was looked at.
            if (hop.deadline && detail::Clock::now() >= *hop.deadline) {
              co_return classify(beast::error::timeout, HttpPhase::send, reused);
            }
            if (cancel.cancelled() != asio::cancellation_type::none) {
              co_return classify(asio::error::operation_aborted, HttpPhase::send, reused);
            }
          }
        }
        if (sent < filled) {
          auto [ec, n] =
              co_await asio::async_write(stream, asio::buffer(batch.data() + sent, filled - sent),
                                         TransferWhole{filled - sent}, use_tuple);
          (void)n;
          if (ec) co_return classify(ec, HttpPhase::send, reused);
        }
        offset += filled;
        left -= filled;
        if (region.on_sent) region.on_sent(offset - region.offset);
      }
    }
  }
  if (auto ec = co_await flush()) co_return classify(ec, HttpPhase::send, reused);
  co_return std::nullopt;
}

// Parses what the socket already holds, without a round through the reactor: on a fast link each
// completion would wake other workers. Gives the bytes parsed; 0 leaves the reading (and any
// end or failure of the connection) to the asynchronous read that follows.
std::size_t parse_received(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           http::response_parser<http::buffer_body>& parser, error_code& ec) {
  if (buffer.size() == 0) {
    auto room = buffer.prepare(kReadPiece);
    const ssize_t n =
        ::recv(stream.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n <= 0) return 0;
    buffer.commit(static_cast<std::size_t>(n));
  }
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
  return used;
}

template <class Fields>
void copy_head(const http::response_header<Fields>& head, Response& response) {
  response.status = static_cast<std::uint16_t>(head.result_int());
  response.reason = std::string(head.reason());
  response.version = head.version();
  for (const auto& field : head) {
    response.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
}

// Reads one answer. Sets `keep` when the connection may serve another request.
template <class Stream>
asio::awaitable<Result> read_response(Stream& stream, beast::tcp_stream& tcp,
                                      const ClientSettings& settings, const Hop& hop, bool reused,
                                      bool& keep) {
  keep = false;
  auto read_deadline = [&] {
    return detail::earliest(hop.deadline, detail::after(settings.read_timeout));
  };
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::empty_body>> head;
  // Informational answers (100 Continue and the like) come before the real one.
  for (int informational = 0;; ++informational) {
    head.emplace();
    head->header_limit(kMaxHeaderBytes);
    // The caps are the sink's and max_body's, set below; a head parser's own default (8 MiB)
    // would refuse any larger stated length before either is asked.
    head->body_limit(boost::none);
    head->skip(hop.method == "HEAD");
    // A declared length is no cap to a body that will not be read.
    if (hop.request->head_only) head->body_limit(boost::none);
    detail::expire_at(tcp, read_deadline());
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *head, use_tuple);
    (void)n;
    if (ec) co_return std::unexpected(classify(ec, HttpPhase::read, reused));
    const unsigned status = head->get().result_int();
    if (status / 100 != 1 || status == 101 || informational >= 8) break;
  }

  Response response;
  response.url = hop.target.url;
  const unsigned status = head->get().result_int();
  if (hop.request->head_only) {
    // The unread body is still on the connection, so `keep` stays false.
    copy_head(head->get().base(), response);
    response.body_complete = false;
    co_return response;
  }
  if (hop.request->sink && status / 100 == 2) {
    http::response_parser<http::buffer_body> parser(std::move(*head));
    parser.body_limit(boost::none);
    copy_head(parser.get().base(), response);
    if (hop.request->on_head && !hop.request->on_head(response)) {
      response.body_complete = false;
      co_return response;
    }
    std::vector<char> chunk(kReadPiece);
    // Beast reads no more than the buffer's free capacity (at least 512 bytes): without room a
    // large body would arrive in pieces of a few hundred bytes, one wake-up each.
    buffer.reserve(kReadPiece);
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      error_code ec;
      std::size_t parsed = 0;
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        parsed = parse_received(stream, buffer, parser, ec);
        // Nothing waited, so neither the deadline nor a cancellation was looked at.
        if (!ec && parsed > 0 && hop.deadline && detail::Clock::now() >= *hop.deadline)
          ec = beast::error::timeout;
        if (!ec && parsed > 0 && cancel.cancelled() != asio::cancellation_type::none)
          ec = asio::error::operation_aborted;
      }
      if (!ec && parsed == 0) {
        detail::expire_at(tcp, read_deadline());
        auto [aec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
        (void)n;
        ec = aec;
        if (ec == http::error::need_buffer) ec = {};
        if (ec == ssl::error::stream_truncated && parser.need_eof()) parser.put_eof(ec);
      }
      if (ec) co_return std::unexpected(classify(ec, HttpPhase::read, reused));
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (got > 0 && !co_await hop.request->sink(std::string_view(chunk.data(), got))) {
        response.body_complete = false;
        co_return response;
      }
    }
    keep = parser.keep_alive() && !parser.need_eof() && buffer.size() == 0;
    co_return response;
  }

  http::response_parser<http::string_body> parser(std::move(*head));
  parser.body_limit(static_cast<std::uint64_t>(hop.request->max_body));
  copy_head(parser.get().base(), response);
  // The limit only applies to bodies parsed after it was set: check a declared length too.
  if (auto length = parser.content_length(); length && *length > hop.request->max_body) {
    co_return std::unexpected(classify(http::error::body_limit, HttpPhase::read, reused));
  }
  while (!parser.is_done()) {
    detail::expire_at(tcp, read_deadline());
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    (void)n;
    if (ec == ssl::error::stream_truncated && parser.need_eof()) parser.put_eof(ec);
    if (ec) co_return std::unexpected(classify(ec, HttpPhase::read, reused));
  }
  response.body = std::move(parser.get().body());
  keep = parser.keep_alive() && !parser.need_eof() && buffer.size() == 0 && status != 101;
  co_return response;
}

// One request and its answer on one connection; runs on the connection's strand.
asio::awaitable<Result> exchange_on(std::shared_ptr<HttpClient::Impl> client,
                                    std::shared_ptr<Conn> conn, std::shared_ptr<Hop> hop,
                                    bool reused) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto& settings = client->settings;
  Result result = std::unexpected(HttpError{});
  try {
    if (reused) {
      conn->idle_timer.cancel();
      if (!conn->still_usable()) {
        conn->close();
        reused = false;
      }
    }
    if (!conn->open()) {
      bool failed = false;
      HttpError e = co_await connect_conn(client, conn, *hop, failed);
      if (failed) {
        conn->close();
        co_return std::unexpected(std::move(e));
      }
    }
    const bool keep_alive = settings.keep_alive_idle.has_value();
    std::string head = build_head(settings, *hop, keep_alive);
    detail::expire_at(conn->tcp(), hop->deadline);
    // (g++ 12 miscompiles co_await inside a conditional expression: plain if/else.)
    std::optional<HttpError> send_error;
    if (conn->tls) {
      send_error = co_await send_request(*conn->tls, *hop, std::move(head), reused);
    } else {
      send_error = co_await send_request(*conn->plain, *hop, std::move(head), reused);
    }
    if (send_error) {
      // A peer that refuses a request early answers before it has read the whole body and then
      // closes, which breaks the send: when its answer came, that answer is the result.
      if (send_error->phase == HttpPhase::send && send_error->kind == HttpErrorKind::io) {
        bool ignored = false;
        Result answered = std::unexpected(HttpError{});
        if (conn->tls) {
          answered =
              co_await read_response(*conn->tls, conn->tcp(), settings, *hop, reused, ignored);
        } else {
          answered =
              co_await read_response(*conn->plain, conn->tcp(), settings, *hop, reused, ignored);
        }
        if (answered) {
          conn->close();
          co_return answered;
        }
      }
      conn->close();
      co_return std::unexpected(std::move(*send_error));
    }
    bool keep = false;
    if (conn->tls) {
      result = co_await read_response(*conn->tls, conn->tcp(), settings, *hop, reused, keep);
    } else {
      result = co_await read_response(*conn->plain, conn->tcp(), settings, *hop, reused, keep);
    }
    if (result && keep && keep_alive) {
      conn->tcp().expires_never();
      client->put_idle(conn);
    } else {
      conn->close();
    }
  } catch (const std::exception& e) {
    conn->close();
    result = std::unexpected(make_error(HttpPhase::read, HttpErrorKind::protocol, reused,
                                        std::make_error_code(std::errc::io_error), e.what()));
  }
  co_return result;
}

asio::awaitable<Result> exchange(std::shared_ptr<HttpClient::Impl> client,
                                 std::shared_ptr<Hop> hop) {
  auto ex = co_await asio::this_coro::executor;
  std::string key = hop->target.origin();
  if (hop->proxy)
    key = "proxy " + hop->proxy->host + ":" + std::to_string(hop->proxy->port) + " " + key;
  // A pinned request takes only a connection made to the same endpoints.
  for (const auto& endpoint : hop->connect_to)
    key += " at " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  std::shared_ptr<Conn> conn;
  bool reused = false;
  if (client->settings.keep_alive_idle) {
    conn = client->take_idle(key);
    reused = conn != nullptr;
  }
  if (!conn) conn = std::make_shared<Conn>(ex, key);
  auto strand = conn->strand;
  co_return co_await platform::await_on_strand(strand,
                                               exchange_on(client, std::move(conn), hop, reused));
}

HttpError invalid(std::string text) {
  return make_error(HttpPhase::connect, HttpErrorKind::invalid_request, false,
                    std::make_error_code(std::errc::invalid_argument), std::move(text));
}

}  // namespace

asio::awaitable<Result> HttpClient::Impl::run(std::shared_ptr<Request> request) {
  auto self = shared_from_this();
  auto target = detail::parse_target(request->url, false);
  if (!target) co_return std::unexpected(invalid(target.error()));
  if (!detail::is_token(request->method))
    co_return std::unexpected(invalid("the method is not valid"));
  for (const auto& [name, value] : request->headers) {
    if (!detail::is_token(name) || !detail::is_field_value(value)) {
      co_return std::unexpected(invalid("the header field " + name + " is not valid"));
    }
  }
  if (settings.user_agent && !detail::is_field_value(*settings.user_agent)) {
    co_return std::unexpected(invalid("the user agent is not valid"));
  }

  auto hop = std::make_shared<Hop>();
  hop->target = std::move(*target);
  hop->method = request->method;
  hop->headers = request->headers;
  hop->deadline = detail::after(request->timeout ? request->timeout : settings.request_timeout);
  hop->request = request;
  hop->connect_to = request->connect_to;
  const unsigned max_redirects = std::min(settings.follow_redirects, kMaxRedirects);

  for (unsigned redirects = 0;;) {
    hop->proxy.reset();
    if (settings.use_environment_proxy) {
      auto proxy =
          proxy_from_env(hop->target.scheme, hop->target.host, hop->target.port, real_getenv);
      if (!proxy) co_return std::unexpected(invalid(proxy.error()));
      hop->proxy = *proxy;
    }
    auto result = co_await exchange(self, hop);
    if (!result || max_redirects == 0 || !is_redirect(result->status)) co_return result;

    auto location = result->headers.get("location");
    if (!location) co_return result;
    auto reference = boost::urls::parse_uri_reference(*location);
    auto base = boost::urls::parse_uri(hop->target.url);
    if (!reference || !base) co_return result;
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *reference, next)) co_return result;
    next.remove_fragment();
    auto next_target = detail::parse_target(next.buffer(), false);
    auto refuse = [&](std::string text) {
      return make_error(HttpPhase::read, HttpErrorKind::redirect, false,
                        std::make_error_code(std::errc::operation_not_permitted), std::move(text));
    };
    if (!next_target) co_return std::unexpected(refuse("a redirect led to an unusable address"));
    if (++redirects > max_redirects) co_return std::unexpected(refuse("too many redirects"));
    if (hop->target.tls && !next_target->tls) {
      co_return std::unexpected(refuse("a redirect from https to http was refused"));
    }

    const unsigned status = result->status;
    const bool to_get = (status == 303 && hop->method != "HEAD") ||
                        ((status == 301 || status == 302) && hop->method == "POST");
    if (to_get) {
      hop->method = "GET";
      hop->send_body = false;
      for (const char* name :
           {"content-length", "content-type", "content-encoding", "transfer-encoding"}) {
        hop->headers.remove(name);
      }
    } else if (hop->send_body && !request->body.empty() && !request->body_in_memory()) {
      // A streamed file body cannot be sent twice: the redirect is the answer.
      co_return result;
    }
    if (next_target->origin() != hop->target.origin()) {
      for (const char* name : {"authorization", "cookie", "cookie2", "proxy-authorization"}) {
        hop->headers.remove(name);
      }
    }
    if (next_target->origin() != hop->target.origin()) hop->connect_to.clear();
    hop->target = std::move(*next_target);
  }
}

asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::error_code>> look_up_host(
    std::string host, std::uint16_t port, std::optional<Duration> timeout) {
  auto found = co_await detail::lookup_host(co_await asio::this_coro::executor, std::move(host),
                                            port, detail::after(timeout));
  if (!found) co_return std::unexpected(detail::to_std(found.error()));
  co_return std::move(*found);
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    ClientSettings settings) {
  auto impl = std::make_shared<Impl>();
  if (settings.ssl_context) {
    impl->tls_context.emplace(platform::BlockingOnce<TlsContext>::ready(settings.ssl_context));
  } else if (settings.extra_ca_file) {
    // Made at once, so that an unusable extra CA file fails here.
    auto ctx = detail::make_tls_context(settings.extra_ca_file);
    if (!ctx) return std::unexpected(ctx.error());
    impl->tls_context.emplace(platform::BlockingOnce<TlsContext>::ready(std::move(*ctx)));
  } else {
    impl->tls_context.emplace([] { return detail::make_tls_context(std::nullopt); });
  }
  impl->settings = std::move(settings);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
  impl_->close_idle();
}

const ClientSettings& HttpClient::settings() const {
  return impl_->settings;
}

void HttpClient::close_idle() {
  impl_->close_idle();
}

asio::awaitable<std::expected<Response, HttpError>> HttpClient::send(Request request) {
  auto impl = impl_;
  auto shared = std::make_shared<Request>(std::move(request));
  try {
    co_return co_await impl->run(std::move(shared));
  } catch (const boost::system::system_error& e) {
    co_return std::unexpected(classify(e.code(), HttpPhase::connect, false));
  } catch (const std::exception& e) {
    co_return std::unexpected(make_error(HttpPhase::read, HttpErrorKind::protocol, false,
                                         std::make_error_code(std::errc::io_error), e.what()));
  }
}

}  // namespace quorvel::platform::net
