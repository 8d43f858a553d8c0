/*
 * Builds the steps of a scripted log stream and plays them to one WebSocket client. The static
 * factories fill in just the fields their kind uses, and `serve_log` copies the configured steps,
 * checks the token, completes the handshake and hands them one by one to `play_step`. That
 * function's result says whether the connection can carry another step; if the steps run out
 * first, `await_client_close` reads until the client leaves. Progress goes into a `LogSession`
 * through a `RecordRef`, so tests can watch it from other threads.
 */
#include <algorithm>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "fake_vantle_internal.hpp"

namespace quorvel::testing {

LogStep LogStep::text(std::string s) {
  LogStep st;
  st.kind = Kind::Text;
  st.data = std::move(s);
  return st;
}
// Keys keep their insertion order, and the timestamp is fixed so output is repeatable. For tag
// "App", level "I" and message "hi", `raw` becomes "I/App: hi".
LogStep LogStep::entry(std::string_view tag, std::string_view level, std::string_view message) {
  nlohmann::ordered_json j;
  j["tag"] = tag;
  j["level"] = level;
  j["timestamp"] = "01-01 12:00:00.000";
  j["message"] = message;
  j["raw"] = std::string(level) + "/" + std::string(tag) + ": " + std::string(message);
  return text(fake_vantle::dump(j));
}
LogStep LogStep::binary(std::string s) {
  LogStep st;
  st.kind = Kind::Binary;
  st.data = std::move(s);
  return st;
}
LogStep LogStep::invalid_utf8_text(std::string bytes) {
  LogStep st;
  st.kind = Kind::InvalidUtf8Text;
  st.data = std::move(bytes);
  return st;
}
LogStep LogStep::oversized(std::size_t bytes) {
  LogStep st;
  st.kind = Kind::Oversized;
  st.size = bytes;
  return st;
}
LogStep LogStep::ping(std::string payload) {
  LogStep st;
  st.kind = Kind::Ping;
  st.data = std::move(payload);
  return st;
}
LogStep LogStep::wait(std::chrono::milliseconds d) {
  LogStep st;
  st.kind = Kind::Delay;
  st.delay = d;
  return st;
}
// The reason must fit in 123 bytes, since a close frame's payload is limited to 125 and the code
// takes two.
LogStep LogStep::close(std::uint16_t code, std::string reason) {
  LogStep st;
  st.kind = Kind::Close;
  st.code = code;
  st.data = std::move(reason);
  return st;
}
LogStep LogStep::close_no_code() {
  LogStep st;
  st.kind = Kind::CloseNoCode;
  return st;
}
LogStep LogStep::eof() {
  LogStep st;
  st.kind = Kind::Eof;
  return st;
}
LogStep LogStep::reset() {
  LogStep st;
  st.kind = Kind::Reset;
  return st;
}
// The limit travels in `delay`, the field that `wait` uses for its pause.
LogStep LogStep::await_client_close(std::chrono::milliseconds limit) {
  LogStep st;
  st.kind = Kind::AwaitClientClose;
  st.delay = limit;
  return st;
}
LogStep LogStep::raw(std::string bytes) {
  LogStep st;
  st.kind = Kind::Raw;
  st.data = std::move(bytes);
  return st;
}

namespace fake_vantle {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using peer::kTuple;

using WsStream = websocket::stream<tcp::socket>;

// Call this only after a read or close has completed the closing handshake, because that is when
// `ws.reason()` holds the peer's values. A Close frame without a payload leaves
// `client_close_code` unset, while code 1000 with "bye" stores both.
void record_client_close(State& st, RecordRef ref, const WsStream& ws) {
  websocket::close_reason cr = ws.reason();
  update_log(st, ref, [&](LogSession& l) {
    l.client_close_received = true;
    if (cr.code != websocket::close_code::none) l.client_close_code = cr.code;
    l.client_close_reason = std::string(cr.reason.data(), cr.reason.size());
  });
}

// Reads until the client's Close frame or the end of the connection; `limit` closes the socket
// when it passes first.
awaitable<void> await_client_close(std::shared_ptr<State> st, RecordRef ref,
                                   std::shared_ptr<WsStream> ws,
                                   std::optional<std::chrono::milliseconds> limit) {
  // Shared with the timer task, which can outlive this coroutine; the flag stops a late timer from
  // closing the socket after reading has ended.
  auto done = std::make_shared<bool>(false);
  auto ex = co_await asio::this_coro::executor;
  if (limit) {
    asio::co_spawn(
        ex,
        [ws, done, d = *limit]() -> awaitable<void> {
          co_await peer::sleep_for(d);
          if (!*done) {
            beast::error_code ec;
            // Closing the socket makes the pending read fail with an error other than `closed`, so
            // the loop ends without recording a client close.
            ws->next_layer().close(ec);
          }
        },
        asio::detached);
  }
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buf, kTuple);
    if (ec == websocket::error::closed) {
      record_client_close(*st, ref, *ws);
      break;
    }
    if (ec) break;
    // Message contents are dropped so the buffer doesn't grow with each message; only the count is
    // kept.
    buf.consume(buf.size());
    update_log(*st, ref, [](LogSession& l) { ++l.messages_received; });
  }
  *done = true;
}

// The result is exactly `size` bytes. The head takes 24 and the tail 2, so size 30 gets 4 filler
// characters, while 26 or less yields plain filler that isn't JSON.
std::string oversized_payload(std::size_t size) {
  std::string head = R"({"tag":"Big","message":")";
  std::string tail = R"("})";
  if (size <= head.size() + tail.size()) return std::string(size, 'x');
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Plays one step. False when the connection is over.
awaitable<bool> play_step(std::shared_ptr<State> st, RecordRef ref, std::shared_ptr<WsStream> ws,
                          const LogStep& step) {
  beast::error_code ec;
  std::size_t n = 0;
  switch (step.kind) {
    case LogStep::Kind::Text:
    case LogStep::Kind::InvalidUtf8Text:
    case LogStep::Kind::Binary:
      // Beast checks UTF-8 only on what it reads, so an invalid text payload goes out as given.
      ws->text(step.kind != LogStep::Kind::Binary);
      std::tie(ec, n) = co_await ws->async_write(asio::buffer(step.data), kTuple);
      co_return !ec;
    case LogStep::Kind::Oversized: {
      std::string payload = oversized_payload(step.size);
      ws->text(true);
      std::tie(ec, n) = co_await ws->async_write(asio::buffer(payload), kTuple);
      co_return !ec;
    }
    case LogStep::Kind::Ping: {
      websocket::ping_data pd;
      // A ping payload can hold at most 125 bytes, so a longer one is cut: 200 bytes of data send
      // the first 125.
      pd.assign(step.data.data(), std::min<std::size_t>(step.data.size(), pd.max_size()));
      std::tie(ec) = co_await ws->async_ping(pd, kTuple);
      co_return !ec;
    }
    case LogStep::Kind::Delay:
      co_await peer::sleep_for(step.delay);
      co_return true;
    case LogStep::Kind::Close:
    case LogStep::Kind::CloseNoCode: {
      // Left at its default for `CloseNoCode`, the code is `none` and Beast sends an empty close
      // payload.
      websocket::close_reason cr;
      if (step.kind == LogStep::Kind::Close) {
        cr.code = step.code;
        cr.reason = step.data;
      }
      // Data messages that arrive while waiting for the client's Close are discarded by Beast and
      // not added to `messages_received`.
      std::tie(ec) = co_await ws->async_close(cr, kTuple);
      // The close handshake completes when the client's Close frame arrives.
      if (!ec) record_client_close(*st, ref, *ws);
      co_return false;
    }
    case LogStep::Kind::Eof: {
      ws->next_layer().shutdown(tcp::socket::shutdown_send, ec);
      // Input is drained before closing, as closing a TCP socket with unread data can send a reset
      // instead of a clean end.
      co_await peer::drain_until_eof(ws->next_layer());
      ws->next_layer().close(ec);
      co_return false;
    }
    case LogStep::Kind::Reset:
      peer::abort_socket(ws->next_layer());
      co_return false;
    case LogStep::Kind::AwaitClientClose:
      co_await await_client_close(st, ref, ws, step.delay);
      // Ends the script whether the client closed or the limit passed, so later steps are not
      // played.
      co_return false;
    case LogStep::Kind::Raw:
      // Bypasses WebSocket framing; earlier writes have been awaited, so these bytes land between
      // whole frames.
      std::tie(ec, n) =
          co_await asio::async_write(ws->next_layer(), asio::buffer(step.data), kTuple);
      co_return !ec;
  }
  co_return false;
}

}  // namespace

awaitable<void> serve_log(std::shared_ptr<State> st, tcp::socket sock,
                          http::request<http::empty_body> req, RecordRef req_ref) {
  // The session is recorded before the token check, so a refused client also leaves one, with
  // `accepted` false and `ended` true.
  RecordRef ref = st->with([&] {
    LogSession l;
    l.target = std::string(req.target());
    st->logs.push_back(std::move(l));
    return RecordRef{st->generation, st->logs.size() - 1};
  });
  // The empty update still marks the request settled and wakes waiters. It comes after the session
  // is added, so the session already exists by then.
  update_request(*st, req_ref, [](RecordedRequest&) {});
  auto end = [&] { update_log(*st, ref, [](LogSession& l) { l.ended = true; }); };

  // Used only to borrow its percent-decoding query parser.
  RecordedRequest probe;
  probe.target = std::string(req.target());
  auto token = probe.query("token");
  if (!token || !st->token_accepted(*token)) {
    (void)co_await peer::play_answer(sock, unauthorized(*st), false);
    end();
    co_return;
  }

  auto ws = std::make_shared<WsStream>(std::move(sock));
  // Sends each message as a single frame, which the oversized step relies on.
  ws->auto_fragment(false);
  ws->read_message_max(64 * 1024 * 1024);
  auto [ec] = co_await ws->async_accept(req, kTuple);
  if (ec) {
    end();
    co_return;
  }
  update_log(*st, ref, [](LogSession& l) { l.accepted = true; });

  // Works on a copy taken under the lock, so changing the script mid-stream affects only later
  // connections.
  auto steps = st->with([&] { return st->log_steps; });
  bool open = true;
  for (const auto& step : steps) {
    open = co_await play_step(st, ref, ws, step);
    // Counts the step that ended the connection too: with text, close, text, the result is 2.
    update_log(*st, ref, [](LogSession& l) { ++l.steps_played; });
    if (!open) break;
  }
  if (open) co_await await_client_close(st, ref, ws, std::nullopt);
  beast::error_code ignored;
  ws->next_layer().close(ignored);
  end();
}

}  // namespace fake_vantle
}  // namespace quorvel::testing
