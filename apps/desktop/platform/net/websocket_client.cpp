/*
 * Runs a WebSocket client over plain TCP or TLS. websocket_connect checks its input, connects and
 * upgrades on a strand, then starts a reader coroutine that moves incoming messages into a small
 * channel. read takes from that channel, while writes and closes hop onto the strand and use the
 * stream itself. The stream and its flags belong to the strand; the final end and a message left
 * over from a cancelled read are shared with callers under a mutex. The first end recorded is the
 * one later reads keep getting.
 */
#include "net/websocket_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "net/detail.hpp"
#include "runtime/on_strand.hpp"

namespace quorvel::platform::net {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using detail::error_code;
using detail::Target;

namespace {

// Errors come back as values in a tuple, so a coroutine can classify the code instead of catching
// an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Item = std::variant<WsMessage, WsEnd>;
using Channel = asio::experimental::concurrent_channel<void(error_code, Item)>;

// A pass-through layer beneath the WebSocket that reports every write that went out whole,
// so that a close can drop the connection as soon as its Close frame is sent: Beast's own
// close always goes on to wait for the peer's Close.
template <class Next>
class WriteWatch {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WriteWatch(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Called on the stream's strand after each write that sent all it was given.
  void on_whole_write(std::function<void()> f) { on_whole_write_ = std::move(f); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // The lambda runs twice: the first call starts the write and hands itself over as the handler,
    // the second receives the result.
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, size = asio::buffer_size(buffers), started = false](
            auto& self, error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_write_some(buffers, std::move(self));
            return;
          }
          // A short write is not reported: if 60 of 100 bytes go out, the hook stays quiet until a
          // later call sends its 40 in full. It runs before the completion, so a drop made by the
          // hook comes before the WebSocket layer resumes.
          if (!ec && n == size && on_whole_write_) on_whole_write_();
          self.complete(ec, n);
        },
        token, next_);
  }

 private:
  Next next_;
  std::function<void()> on_whole_write_;
};

// The closing handshake's teardown goes to the layer beneath.
template <class Next>
void teardown(beast::role_type role, WriteWatch<Next>& stream, error_code& ec) {
  using beast::websocket::teardown;
  // The using declaration brings in Beast's overloads for TCP and TLS streams. Beast does not
  // compile for a layer type without a teardown of its own, which is why the wrapper needs this
  // pair.
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteWatch<Next>& stream, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<WriteWatch<beast::tcp_stream>>;
using SecureWs = websocket::stream<WriteWatch<ssl::stream<beast::tcp_stream>>>;

WsEnd make_end(WsEndKind kind, const error_code& ec, std::string text) {
  WsEnd end;
  end.kind = kind;
  end.code = detail::to_std(ec);
  end.text = std::move(text);
  return end;
}

// The end for a connection that this side closed or dropped, or that has no stream. No close code
// or reason is filled in, since none came from the peer.
WsEnd already_closed() {
  return make_end(WsEndKind::already_closed, websocket::error::closed, "the connection closed");
}

}  // namespace

// State shared by the handle, the reader and pending handlers, each of which keeps it alive. At
// most one of `plain` and `secure` is set, and neither is before TCP is connected, so code that
// can run without a stream tests both.
struct WebSocket::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::strand<asio::any_io_executor> s)
      : strand(std::move(s)), channel(strand, 4), close_timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ssl::context> tls_context;  // outlives `secure`
  std::optional<PlainWs> plain;
  std::optional<SecureWs> secure;
  // Holds up to four items. When it is full the reader waits in async_send and stops reading the
  // socket, so a slow consumer slows the peer down instead of filling memory.
  Channel channel;
  asio::steady_timer close_timer;
  bool closing = false;               // on the strand: the reader discards messages
  bool reader_done = false;           // on the strand: the reader saw the end
  bool drop_once_close_sent = false;  // on the strand: do not wait for the peer's Close

  // Needed because read and abort run on the caller's executor, not on the strand. It is not held
  // across a co_await.
  std::mutex mutex;
  std::optional<WsEnd> end;        // guarded: the sticky end once delivered
  std::optional<WsMessage> stash;  // guarded: a message a cancelled read took

  beast::tcp_stream& tcp() {
    return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
  }

  // One of the streams must exist. `f` is compiled for both stream types, and both calls must give
  // the same type.
  template <class F>
  decltype(auto) with_ws(F&& f) {
    return secure ? f(*secure) : f(*plain);
  }

  // On the strand: drops the connection at once.
  void drop() {
    // May run more than once, and before there is a stream: the shutdown error is ignored, and
    // without a stream only the channel is closed.
    if (plain || secure) {
      error_code ignored;
      tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      tcp().close();
    }
    // Wakes a read that is waiting on the channel; it then reports the recorded end.
    channel.close();
  }

  // On the strand, after a write went out whole: once the Close frame is out (the stream is
  // no longer open), a close that does not wait for the peer drops the connection.
  void after_whole_write() {
    // Other writes that finish while the stream is still open leave the connection alone, even
    // with the flag set.
    if (drop_once_close_sent && !with_ws([](auto& ws) { return ws.is_open(); })) drop();
  }

  template <class Ws>
  void watch_writes(Ws& ws) {
    // The raw `this` is enough because the hook lives inside a stream that Impl owns; a shared
    // pointer here would make a cycle and keep Impl alive for good. Set it only once the stream is
    // in its final place.
    ws.next_layer().on_whole_write([this] { after_whole_write(); });
  }

  // The peer's Close frame (a frame without payload gives code 1005).
  WsEnd closed_end(const error_code& ec) {
    const auto& reason =
        with_ws([](auto& ws) -> const websocket::close_reason& { return ws.reason(); });
    WsEnd end = make_end(WsEndKind::closed, ec, "the connection closed");
    end.close_code = reason.code == websocket::close_code::none
                         ? std::uint16_t{1005}
                         : static_cast<std::uint16_t>(reason.code);
    // The reason text sits in the stream's own storage, so it is copied into the end, which can
    // outlive the stream.
    end.reason = std::string(reason.reason.data(), reason.reason.size());
    return end;
  }

  WsEnd end_of(const error_code& ec) {
    using C = detail::ErrorClass;
    // There is no default: classes without an end of their own are listed and fall to `other`, so
    // a compiler that checks enum switches can point out a new class.
    switch (detail::classify_error(ec)) {
      case C::ws_closed:
        return closed_end(ec);
      case C::ws_too_big:
        return make_end(WsEndKind::too_big, ec, "a message larger than allowed");
      case C::eof:
      case C::http_end_of_stream:
      case C::tls_truncated:
        return make_end(WsEndKind::end_of_stream, ec,
                        "the peer ended the connection without closing it");
      case C::cancelled:
      case C::bad_descriptor:
        // A local drop makes pending operations fail with these codes, so they are reported as a
        // closed connection and not as an I/O error.
        return already_closed();
      case C::ws_other:
        return make_end(WsEndKind::protocol, ec, ec.message());
      case C::tls:
        return make_end(WsEndKind::tls, ec, detail::error_text(ec));
      case C::system:
        return make_end(WsEndKind::io, ec, detail::error_text(ec));
      case C::timeout:
      case C::http_partial:
      case C::http_body_limit:
      case C::http_header_limit:
      case C::http_other:
      case C::other:
        break;
    }
    return make_end(WsEndKind::other, ec, ec.message());
  }
};

namespace {

// Reads every message into the channel until the stream ends; the end is the last item.
asio::awaitable<void> reader_loop(std::shared_ptr<WebSocket::Impl> impl) {
  beast::flat_buffer buffer;
  buffer.reserve(kWsReadBuffer);
  for (;;) {
    // async_read appends to the buffer, so without this each message would begin with the one
    // before it.
    buffer.clear();
    auto [ec, n] =
        co_await impl->with_ws([&](auto& ws) { return ws.async_read(buffer, use_tuple); });
    (void)n;
    if (ec) {
      WsEnd end = impl->end_of(ec);
      // Set before the send, which may wait for room in the channel, so that writes are refused
      // from this moment on.
      impl->reader_done = true;
      co_await impl->channel.async_send(error_code{}, Item(std::move(end)), use_tuple);
      co_return;
    }
    // Reading goes on during a close because the peer's Close frame may come after messages that
    // are still on their way; those messages are thrown away.
    if (impl->closing) continue;
    WsMessage message;
    message.binary = impl->with_ws([](auto& ws) { return ws.got_binary(); });
    message.data = beast::buffers_to_string(buffer.data());
    auto [send_ec] =
        co_await impl->channel.async_send(error_code{}, Item(std::move(message)), use_tuple);
    // A failed send means that no one can take messages from the channel any more, so the loop
    // ends without recording an end.
    if (send_ec) co_return;
  }
}

WsConnectError connect_error(WsConnectErrorKind kind, const error_code& ec, std::string text) {
  WsConnectError e;
  e.kind = kind;
  e.code = detail::to_std(ec);
  e.text = std::move(text);
  return e;
}

// Sorts by the stage that failed. A peer that cuts off TLS counts as a TLS failure, but a plain
// end of file counts as I/O.
WsConnectError classify_connect(const error_code& ec) {
  using C = detail::ErrorClass;
  switch (detail::classify_error(ec)) {
    case C::timeout:
      return connect_error(WsConnectErrorKind::timeout, ec, "timed out");
    case C::cancelled:
      return connect_error(WsConnectErrorKind::cancelled, ec, "the connect was cancelled");
    case C::tls:
    case C::tls_truncated:
      return connect_error(WsConnectErrorKind::tls, ec, detail::error_text(ec));
    case C::http_end_of_stream:
    case C::http_partial:
    case C::http_body_limit:
    case C::http_header_limit:
    case C::http_other:
    case C::ws_closed:
    case C::ws_too_big:
    case C::ws_other:
      return connect_error(WsConnectErrorKind::handshake, ec, ec.message());
    case C::bad_descriptor:
    case C::eof:
    case C::system:
    case C::other:
      break;
  }
  return connect_error(WsConnectErrorKind::io, ec, detail::error_text(ec));
}

template <class Ws>
void configure(Ws& ws, const WsConnectOptions& options) {
  // Switches off Beast's own handshake and idle timeouts and its keep-alive pings. The handshake
  // is bounded by the deadline on the TCP stream instead, and a close by `close_timer`.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  ws.read_message_max(options.read_message_max);
  ws.write_buffer_bytes(kWsReadBuffer);
  // Each message goes out as a single frame, whatever its size.
  ws.auto_fragment(false);
  // The stream keeps this decorator and the control callback after `options` is gone, so both hold
  // copies.
  ws.set_option(websocket::stream_base::decorator(
      [user_agent = options.user_agent,
       headers = options.extra_headers](websocket::request_type& request) {
        // Erased first, so that without the option no default user agent is sent.
        request.erase(beast::http::field::user_agent);
        if (user_agent) request.set(beast::http::field::user_agent, *user_agent);
        // insert adds a field beside others of the same name, where set would replace them, so
        // repeated extra headers all go out.
        for (const auto& [name, value] : headers) request.insert(name, value);
      }));
  if (options.on_control) {
    ws.control_callback([cb = options.on_control](websocket::frame_type kind, beast::string_view) {
      cb(kind == websocket::frame_type::ping   ? WsControl::ping
         : kind == websocket::frame_type::pong ? WsControl::pong
                                               : WsControl::close);
    });
  }
}

// Performs the HTTP upgrade on a connected stream, with TLS already in place if it is used.
// Returns nothing on success.
template <class Ws>
asio::awaitable<std::optional<WsConnectError>> upgrade(Ws& ws, const Target& target,
                                                       const WsConnectOptions& options,
                                                       std::optional<detail::TimePoint> deadline) {
  configure(ws, options);
  auto& tcp = beast::get_lowest_layer(ws);
  // The deadline is one point in time shared by all steps: with a 10 s limit, 3 s for TCP and 2 s
  // for TLS leave 5 s for the upgrade.
  detail::expire_at(tcp, deadline);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, target.host_header, target.target, use_tuple);
  // The server answered with something other than a switch of protocols, so its status, headers
  // and body go to the caller. A 101 response that fails another check is classified below like
  // other errors.
  if (ec == websocket::error::upgrade_declined && response.result_int() != 101) {
    WsConnectError e = connect_error(WsConnectErrorKind::declined, ec, ec.message());
    e.status = static_cast<std::uint16_t>(response.result_int());
    for (const auto& field : response) {
      e.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    e.body = std::move(response.body());
    if (e.body.size() > kWsDeclinedBodyMax) e.body.resize(kWsDeclinedBodyMax);
    co_return e;
  }
  if (ec) co_return classify_connect(ec);
  // Without this the handshake deadline would stay armed and cut off a later read or write.
  tcp.expires_never();
  co_return std::nullopt;
}

// Builds the connection layer by layer inside `impl` and returns the first failure. The parameters
// are taken by value because the coroutine outlives the call that creates it.
asio::awaitable<std::optional<WsConnectError>> connect_on(std::shared_ptr<WebSocket::Impl> impl,
                                                          Target target, WsConnectOptions options) {
  // Cancellation then arrives as an error code from the pending operation, which classify_connect
  // can name, and not as an exception at the next co_await.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto deadline = detail::after(options.handshake_timeout);
  beast::tcp_stream tcp(impl->strand);
  if (auto ec = co_await detail::connect_tcp(tcp, target.host, target.port, deadline,
                                             options.connect_to)) {
    co_return classify_connect(ec);
  }
  if (!target.tls) {
    impl->plain.emplace(std::move(tcp));
    impl->watch_writes(*impl->plain);
    co_return co_await upgrade(*impl->plain, target, options, deadline);
  }
  // A context given by the caller is used as it is, and `extra_ca_file` is then not read.
  if (options.ssl_context) {
    impl->tls_context = options.ssl_context;
  } else {
    auto ctx = detail::make_tls_context(options.extra_ca_file);
    if (!ctx) {
      co_return connect_error(WsConnectErrorKind::invalid,
                              std::make_error_code(std::errc::not_supported), ctx.error());
    }
    impl->tls_context = std::move(*ctx);
  }
  impl->secure.emplace(std::move(tcp), *impl->tls_context);
  impl->watch_writes(*impl->secure);
  // One step goes from the WebSocket to the write watcher, the second from there to the TLS
  // stream.
  auto& tls = impl->secure->next_layer().next_layer();
  if (auto ec = detail::prepare_tls(tls.native_handle(), target)) {
    co_return connect_error(WsConnectErrorKind::tls, ec, detail::error_text(ec));
  }
  detail::expire_at(beast::get_lowest_layer(tls), deadline);
  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (ec) {
    WsConnectError e = classify_connect(ec);
    // The handshake error only says that verification failed; the verify result gives the cause,
    // such as an expired certificate. It is added for TLS failures alone, so a timeout keeps its
    // plain text.
    const long verify = SSL_get_verify_result(tls.native_handle());
    if (e.kind == WsConnectErrorKind::tls && verify != X509_V_OK) {
      e.text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
    }
    co_return e;
  }
  co_return co_await upgrade(*impl->secure, target, options, deadline);
}

// The `impl` parameter lives in the coroutine frame and keeps the strand's owner alive until the
// work is done.
template <class T>
asio::awaitable<T> on_strand(std::shared_ptr<WebSocket::Impl> impl, asio::awaitable<T> work) {
  co_return co_await platform::await_on_strand(impl->strand, std::move(work));
}

asio::awaitable<std::expected<void, WsEnd>> write_on(std::shared_ptr<WebSocket::Impl> impl,
                                                     std::string data, bool binary) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // These flags change on the strand only, so they are tested here, after the hop, and need no
  // lock.
  if (impl->reader_done || impl->closing || (!impl->plain && !impl->secure)) {
    co_return std::unexpected(already_closed());
  }
  // `data` lives in this coroutine's frame, so the buffer stays valid until the write completes.
  // Beast allows one async_write at a time and the strand does not queue them, so a caller must
  // await one write before starting the next.
  auto [ec, n] = co_await impl->with_ws([&](auto& ws) {
    // The message type is a setting that stays on the stream, so it is set again for each write.
    ws.binary(binary);
    return ws.async_write(asio::buffer(data), use_tuple);
  });
  (void)n;
  if (ec) co_return std::unexpected(impl->end_of(ec));
  co_return std::expected<void, WsEnd>{};
}

// Sends the Close frame and waits for the peer's answer, or only for the frame to go out when
// `wait_for_peer` is false. Either way it finishes by dropping the connection.
asio::awaitable<void> close_on(std::shared_ptr<WebSocket::Impl> impl,
                               std::optional<WsCloseFrame> frame, std::optional<Duration> limit,
                               bool wait_for_peer) {
  co_await asio::this_coro::throw_if_cancelled(false);
  // Set before the frame is written, because the write hook reads it as soon as the frame has gone
  // out.
  impl->drop_once_close_sent = !wait_for_peer;
  if (limit) {
    impl->close_timer.expires_after(*limit);
    // When the time runs out, the drop makes the pending async_close fail and so lets this
    // coroutine go on. A cancelled timer reports an error and does nothing. Without a limit the
    // wait lasts as long as the peer takes.
    impl->close_timer.async_wait([impl](const error_code& ec) {
      if (!ec) impl->drop();
    });
  }
  // Set before the wait below, so that writes are refused and the reader discards messages while
  // the close is under way.
  impl->closing = true;
  if (!impl->reader_done && (impl->plain || impl->secure)) {
    websocket::close_reason reason;
    if (frame) {
      reason.code = static_cast<websocket::close_code>(frame->code);
      reason.reason = frame->reason;
    }
    // Beast reads on until the peer's Close comes (through the reader when it has a
    // read under way), discarding what arrives before it; unless the connection is dropped
    // once the frame is out.
    auto [ec] = co_await impl->with_ws([&](auto& ws) { return ws.async_close(reason, use_tuple); });
    (void)ec;
  }
  impl->close_timer.cancel();
  impl->drop();
}

// Common part of close and send_close. The lock is taken twice, before and after the strand work,
// because it must not be held while the coroutine is suspended.
asio::awaitable<void> close_stream(std::shared_ptr<WebSocket::Impl> impl,
                                   std::optional<WsCloseFrame> frame, std::optional<Duration> limit,
                                   bool wait_for_peer) {
  if (!impl) co_return;
  {
    std::lock_guard lock(impl->mutex);
    // A message kept from a cancelled read is thrown away, so a read after the close does not
    // return it.
    impl->stash.reset();
  }
  co_await on_strand(impl, close_on(impl, std::move(frame), limit, wait_for_peer));
  std::lock_guard lock(impl->mutex);
  // An end that a read has already delivered, such as the peer's Close, stays in place.
  if (!impl->end) impl->end = already_closed();
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  // A self-move must be left alone, or abort would drop the very connection being kept.
  if (this != &other) {
    abort();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocket::~WebSocket() {
  abort();
}

// Ends the connection without a Close frame and without waiting, which lets the destructor call
// it. A moved-from object has no state and is skipped.
void WebSocket::abort() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->end) impl_->end = already_closed();
  }
  // The socket may be touched only on the strand, so the drop is posted. The handler's copy of
  // `impl` keeps the state alive after the handle is gone.
  asio::post(impl_->strand, [impl = impl_] { impl->drop(); });
}

asio::awaitable<std::expected<WsMessage, WsEnd>> WebSocket::read() {
  // A copy of its own keeps the state alive if the handle is moved from or destroyed while this
  // read waits.
  auto impl = impl_;
  if (!impl) co_return std::unexpected(already_closed());
  {
    std::lock_guard lock(impl->mutex);
    // Checked before the end, since the kept message arrived earlier and should still be
    // delivered.
    if (impl->stash) {
      WsMessage message = std::move(*impl->stash);
      impl->stash.reset();
      co_return message;
    }
    if (impl->end) co_return std::unexpected(*impl->end);
  }
  error_code ec;
  Item item;
  // If the coroutine is already cancelled, co_await throws instead of giving a tuple; the code is
  // taken from the exception so that both cases follow one path.
  try {
    std::tie(ec, item) = co_await impl->channel.async_receive(use_tuple);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (ec == asio::experimental::channel_errc::channel_closed) {
    std::lock_guard lock(impl->mutex);
    if (!impl->end) impl->end = already_closed();
    co_return std::unexpected(*impl->end);
  }
  // Not recorded as the end: the connection is still up, and a later read can go on.
  if (ec) {
    co_return std::unexpected(make_end(WsEndKind::cancelled, ec, "the read was cancelled"));
  }
  if (auto* end = std::get_if<WsEnd>(&item)) {
    std::lock_guard lock(impl->mutex);
    if (!impl->end) impl->end = *end;
    co_return std::unexpected(*impl->end);
  }
  auto& message = std::get<WsMessage>(item);
  // A receive can complete just as the read is cancelled, for instance when a timer wins the race.
  // The message has then left the channel and would be lost if it were not kept.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // The race this read was part of is over: keep the message for the next read.
    std::lock_guard lock(impl->mutex);
    // One slot is enough for one read at a time, because the next read empties it before receiving
    // again.
    impl->stash = std::move(message);
    co_return std::unexpected(
        make_end(WsEndKind::cancelled, asio::error::operation_aborted, "the read was cancelled"));
  }
  co_return std::move(message);
}

asio::awaitable<std::expected<void, WsEnd>> WebSocket::write_text(std::string text) {
  if (!impl_) co_return std::unexpected(already_closed());
  co_return co_await on_strand(impl_, write_on(impl_, std::move(text), false));
}

asio::awaitable<std::expected<void, WsEnd>> WebSocket::write_binary(std::string data) {
  if (!impl_) co_return std::unexpected(already_closed());
  co_return co_await on_strand(impl_, write_on(impl_, std::move(data), true));
}

// Without a limit this waits for the peer's Close however long it takes; with one, the connection
// is dropped when the time is up.
asio::awaitable<void> WebSocket::close(std::optional<WsCloseFrame> frame,
                                       std::optional<Duration> limit) {
  co_await close_stream(impl_, std::move(frame), limit, true);
}

// Here the limit covers only getting the frame out, as the connection is dropped right after that.
asio::awaitable<void> WebSocket::send_close(std::optional<WsCloseFrame> frame,
                                            Duration send_limit) {
  co_await close_stream(impl_, std::move(frame), send_limit, false);
}

asio::awaitable<std::expected<WebSocket, WsConnectError>> websocket_connect(
    std::string url, WsConnectOptions options) {
  auto target = detail::parse_target(url, true);
  if (!target) {
    co_return std::unexpected(connect_error(WsConnectErrorKind::invalid,
                                            std::make_error_code(std::errc::invalid_argument),
                                            target.error()));
  }
  // Header fields and the user agent are checked before the first network step, so bad input fails
  // without a connection attempt.
  for (const auto& [name, value] : options.extra_headers) {
    if (!detail::is_token(name) || !detail::is_field_value(value)) {
      co_return std::unexpected(connect_error(WsConnectErrorKind::invalid,
                                              std::make_error_code(std::errc::invalid_argument),
                                              "the header field " + name + " is not valid"));
    }
  }
  if (options.user_agent && !detail::is_field_value(*options.user_agent)) {
    co_return std::unexpected(connect_error(WsConnectErrorKind::invalid,
                                            std::make_error_code(std::errc::invalid_argument),
                                            "the user agent is not valid"));
  }
  auto ex = co_await asio::this_coro::executor;
  // The strand is built on the caller's executor, so the connection runs on the same threads as
  // the caller.
  auto impl = std::make_shared<WebSocket::Impl>(asio::make_strand(ex));
  std::optional<WsConnectError> failure;
  // Exceptions from the strand work are turned into a WsConnectError, so the caller has a single
  // way to see a failure.
  try {
    failure = co_await platform::await_on_strand(
        impl->strand, connect_on(impl, std::move(*target), std::move(options)));
  } catch (const boost::system::system_error& e) {
    failure = classify_connect(e.code());
  } catch (const std::exception& e) {
    failure = connect_error(WsConnectErrorKind::handshake,
                            std::make_error_code(std::errc::io_error), e.what());
  }
  if (failure) {
    // A stream may already exist when a later step fails, so it is dropped on its strand.
    asio::post(impl->strand, [impl] { impl->drop(); });
    co_return std::unexpected(std::move(*failure));
  }
  // Started only after the upgrade, since there are no messages to read before it. The coroutine
  // holds `impl` itself and ends when the stream ends or is dropped.
  asio::co_spawn(impl->strand, reader_loop(impl), [](std::exception_ptr) {});
  co_return WebSocket(std::move(impl));
}

}  // namespace quorvel::platform::net
