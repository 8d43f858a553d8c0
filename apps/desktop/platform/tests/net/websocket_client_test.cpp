// The WebSocket client against loopback peers: messages, every way a stream ends, and
// every way an opening fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/websocket_client.hpp"
#include "net_support.hpp"
#include "raw_peer.hpp"

namespace quorvel::platform::net {
namespace {

using namespace test;
using quorvel::testing::RawPeer;
using Step = RawPeer::Step;
namespace websocket = boost::beast::websocket;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What a client saw: the messages it read, then the end.
struct Seen {
  std::vector<WsMessage> messages;
  WsEnd end;
};

asio::awaitable<std::expected<Seen, WsConnectError>> read_all(std::string url,
                                                              WsConnectOptions options) {
  auto ws = co_await websocket_connect(url, std::move(options));
  if (!ws) co_return std::unexpected(ws.error());
  Seen seen;
  for (;;) {
    auto message = co_await ws->read();
    if (!message) {
      seen.end = message.error();
      break;
    }
    seen.messages.push_back(std::move(*message));
  }
  // Reads after the end give the same end.
  auto again = co_await ws->read();
  if (again || again.error().kind != seen.end.kind) seen.end.text = "a second read differed";
  co_return seen;
}

class WebSocketTest : public ::testing::Test {
 protected:
  std::expected<Seen, WsConnectError> run(const std::string& url, WsConnectOptions options = {}) {
    if (!options.handshake_timeout) options.handshake_timeout = 5s;
    return io.run(read_all(url, std::move(options)));
  }
  IoThreads io;
};

asio::awaitable<void> send_text(WsStream& ws, std::string text, bool binary = false) {
  ws.binary(binary);
  co_await ws.async_write(asio::buffer(text), use_tuple);
}

// A wss peer on a raw TLS acceptor, running `script` on each upgraded connection.
using SecureStream = websocket::stream<ssl::stream<beast::tcp_stream>>;
class WssServer {
 public:
  using Script = std::function<asio::awaitable<void>(SecureStream&)>;
  WssServer(std::shared_ptr<ssl::context> tls, Script script)
      : tls_(std::move(tls)), script_(std::move(script)) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WssServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> session(asio::ip::tcp::socket socket) {
    SecureStream ws(std::move(socket), *tls_);
    auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
    if (hec) co_return;
    auto [aec] = co_await ws.async_accept(use_tuple);
    if (aec) co_return;
    co_await script_(ws);
  }

  std::shared_ptr<ssl::context> tls_;
  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread_;
};

// What a peer read as raw bytes after the upgrade, and whether the connection then ended.
struct RawRead {
  std::mutex mutex;
  std::string bytes;
  bool ended = false;
};

// Reads whatever comes as plain bytes, so a Close frame is never answered.
template <class Stream>
asio::awaitable<void> read_raw(Stream& stream, std::shared_ptr<RawRead> into) {
  char chunk[256];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use_tuple);
    std::lock_guard lock(into->mutex);
    into->bytes.append(chunk, n);
    if (ec) {
      into->ended = true;
      co_return;
    }
  }
}

TEST_F(WebSocketTest, ReadsMessagesAndEveryKindOfEnd) {
  struct Case {
    const char* name;
    WsServer::Script script;
    WsEndKind kind;
    std::uint16_t close_code = 0;
    std::string reason;
  };
  const Case cases[] = {
      {"close with code and reason",
       [](WsStream& ws) -> asio::awaitable<void> {
         co_await send_text(ws, "hello");
         co_await send_text(ws, std::string("\x00\x01\xff", 3), true);
         co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, "bye"),
                                 use_tuple);
       },
       WsEndKind::closed, 1000, "bye"},
      {"close without a code",
       [](WsStream& ws) -> asio::awaitable<void> {
         co_await send_text(ws, "hello");
         co_await send_text(ws, std::string("\x00\x01\xff", 3), true);
         co_await ws.async_close(websocket::close_reason(), use_tuple);
       },
       WsEndKind::closed, 1005, ""},
      {"end of stream without a Close",
       [](WsStream& ws) -> asio::awaitable<void> {
         co_await send_text(ws, "hello");
         co_await send_text(ws, std::string("\x00\x01\xff", 3), true);
         boost::system::error_code ignored;
         ws.next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
         asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
         co_await wait.async_wait(use_tuple);
       },
       WsEndKind::end_of_stream},
      {"reset",
       [](WsStream& ws) -> asio::awaitable<void> {
         co_await send_text(ws, "hello");
         co_await send_text(ws, std::string("\x00\x01\xff", 3), true);
         asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
         co_await wait.async_wait(use_tuple);
         ws.next_layer().socket().set_option(asio::socket_base::linger(true, 0));
         ws.next_layer().close();
       },
       WsEndKind::io},
  };
  for (const auto& c : cases) {
    WsServer server(c.script);
    auto seen = run(server.url("/v1/logs?package=a"));
    ASSERT_TRUE(seen) << c.name << ": " << seen.error().text;
    ASSERT_EQ(seen->messages.size(), 2u) << c.name;
    EXPECT_FALSE(seen->messages[0].binary);
    EXPECT_EQ(seen->messages[0].data, "hello");
    EXPECT_TRUE(seen->messages[1].binary);
    EXPECT_EQ(seen->messages[1].data, std::string("\x00\x01\xff", 3));
    EXPECT_EQ(seen->end.kind, c.kind) << c.name << ": " << seen->end.text;
    EXPECT_EQ(seen->end.close_code, c.close_code) << c.name;
    EXPECT_EQ(seen->end.reason, c.reason) << c.name;
    if (c.kind == WsEndKind::io) {
      EXPECT_EQ(seen->end.code, std::errc::connection_reset) << seen->end.text;
      EXPECT_EQ(seen->end.text, "Connection reset by peer");
    }
  }
}

TEST_F(WebSocketTest, APinnedSocketConnectsOnlyWhereItIsPinned) {
  WsServer server([](WsStream& ws) -> asio::awaitable<void> {
    co_await send_text(ws, "pinned");
    co_await ws.async_close(websocket::close_reason(websocket::close_code::normal), use_tuple);
  });
  WsConnectOptions options;
  options.connect_to = {
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port())};
  auto seen = run("ws://vantle.invalid:" + std::to_string(server.port()) + "/v1/logs", options);
  ASSERT_TRUE(seen) << seen.error().text;
  ASSERT_EQ(seen->messages.size(), 1u);
  EXPECT_EQ(seen->messages[0].data, "pinned");
  ASSERT_EQ(server.upgrade_requests().size(), 1u);
  EXPECT_NE(server.upgrade_requests()[0].find("vantle.invalid"), std::string::npos);
}

TEST_F(WebSocketTest, AMessageOverTheLimitEndsTheStream) {
  WsServer server([](WsStream& ws) -> asio::awaitable<void> {
    co_await send_text(ws, std::string(1000, 'a'));
    co_await send_text(ws, std::string(300 * 1024, 'b'));
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_tuple);
  });
  WsConnectOptions options;
  options.read_message_max = 256 * 1024;
  auto seen = run(server.url(), options);
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->messages.size(), 1u);
  EXPECT_EQ(seen->end.kind, WsEndKind::too_big) << seen->end.text;
}

TEST_F(WebSocketTest, InvalidUtf8InATextMessageIsAProtocolFailure) {
  WsServer server([](WsStream& ws) -> asio::awaitable<void> {
    co_await send_text(ws, "bad \xff\xfe text");
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_tuple);
  });
  auto seen = run(server.url());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->messages.empty());
  EXPECT_EQ(seen->end.kind, WsEndKind::protocol) << seen->end.text;
  EXPECT_FALSE(seen->end.text.empty());
}

TEST_F(WebSocketTest, WritesAndClosesPolitely) {
  // The Close the server received, written on the server's thread.
  struct Received {
    std::mutex mutex;
    std::optional<std::pair<unsigned, std::string>> close;
    std::optional<std::pair<unsigned, std::string>> take() {
      std::lock_guard lock(mutex);
      return std::exchange(close, std::nullopt);
    }
  };
  auto got_close = std::make_shared<Received>();
  WsServer server([got_close](WsStream& ws) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec == websocket::error::closed) {
        std::lock_guard lock(got_close->mutex);
        got_close->close.emplace(ws.reason().code,
                                 std::string(ws.reason().reason.data(), ws.reason().reason.size()));
      }
      if (ec) co_return;
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), use_tuple);
      buffer.consume(buffer.size());
    }
  });
  for (std::optional<WsCloseFrame> frame :
       {std::optional<WsCloseFrame>(WsCloseFrame{4000, "done"}), std::optional<WsCloseFrame>()}) {
    auto echoed = io.run(
        [](std::string url, std::optional<WsCloseFrame> frame) -> asio::awaitable<std::string> {
          WsConnectOptions options;
          options.handshake_timeout = 5s;
          auto ws = co_await websocket_connect(url, options);
          if (!ws) co_return "connect failed: " + ws.error().text;
          if (!co_await ws->write_text("ping me")) co_return "write failed";
          auto message = co_await ws->read();
          co_await ws->close(frame, 2s);
          auto after = co_await ws->read();
          if (after || after.error().kind != WsEndKind::already_closed)
            co_return "read after close";
          co_return message ? message->data : "read failed: " + message.error().text;
        }(server.url(), frame));
    EXPECT_EQ(echoed, "ping me");
    // Give the server a moment to record the Close it received.
    std::optional<std::pair<unsigned, std::string>> close;
    for (int i = 0; i < 100 && !(close = got_close->take()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(close.has_value());
    if (frame) {
      EXPECT_EQ(close->first, 4000u);
      EXPECT_EQ(close->second, "done");
    } else {
      EXPECT_EQ(close->first, static_cast<unsigned>(websocket::close_code::none));
    }
  }
}

TEST_F(WebSocketTest, CloseGivesUpAtItsLimit) {
  // A peer that never answers the Close: the client drops it at the limit.
  WsServer server([](WsStream& ws) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 10s);
    co_await wait.async_wait(use_tuple);
    (void)ws;
  });
  const auto start = std::chrono::steady_clock::now();
  io.run([](std::string url) -> asio::awaitable<void> {
    auto ws = co_await websocket_connect(url, {});
    if (ws) co_await ws->close(std::nullopt, 300ms);
  }(server.url()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(WebSocketTest, SendCloseDropsOnceTheFrameIsOutWithoutWaitingForThePeer) {
  // Peers that take the Close frame as raw bytes and never answer it: the client ends the
  // connection as soon as the frame is out, not at the send's limit.
  TestPki pki;
  auto tls = server_tls(pki.issue("DNS:localhost,IP:127.0.0.1"));
  for (const bool secure : {false, true}) {
    for (const auto& frame :
         {std::optional<WsCloseFrame>(), std::optional<WsCloseFrame>(WsCloseFrame{4000, "done"})}) {
      const std::string name = std::string(secure ? "wss" : "ws") + (frame ? " with a code" : "");
      auto raw = std::make_shared<RawRead>();
      std::optional<WsServer> plain;
      std::optional<WssServer> wss;
      std::string url;
      if (secure) {
        wss.emplace(tls, [raw](SecureStream& ws) { return read_raw(ws.next_layer(), raw); });
        url = "wss://localhost:" + std::to_string(wss->port()) + "/";
      } else {
        plain.emplace([raw](WsStream& ws) { return read_raw(ws.next_layer(), raw); });
        url = plain->url();
      }
      WsConnectOptions options;
      options.handshake_timeout = 5s;
      options.extra_ca_file = pki.ca_file();
      const auto start = std::chrono::steady_clock::now();
      auto after =
          io.run([](std::string url, WsConnectOptions options,
                    std::optional<WsCloseFrame> frame) -> asio::awaitable<std::optional<WsEnd>> {
            auto ws = co_await websocket_connect(url, options);
            if (!ws) co_return std::nullopt;
            co_await ws->send_close(frame, 20s);
            auto read = co_await ws->read();
            co_return read ? std::nullopt : std::optional<WsEnd>(read.error());
          }(url, options, frame));
      // Far below the 20 s a close waiting for the peer's answer would take.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << name;
      ASSERT_TRUE(after) << name;
      EXPECT_EQ(after->kind, WsEndKind::already_closed) << name;
      bool ended = false;
      std::string bytes;
      for (int i = 0; i < 500 && !ended; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(raw->mutex);
        ended = raw->ended;
        bytes = raw->bytes;
      }
      EXPECT_TRUE(ended) << name << ": the peer's connection did not end";
      // One masked Close frame: no payload, or the code and reason.
      const std::size_t payload = frame ? 2 + frame->reason.size() : 0;
      ASSERT_EQ(bytes.size(), 6 + payload) << name;
      EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x88u) << name;
      EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x80u | payload) << name;
    }
  }
}

TEST_F(WebSocketTest, ACancelledReadLosesNoMessage) {
  using namespace boost::asio::experimental::awaitable_operators;
  WsServer server([](WsStream& ws) -> asio::awaitable<void> {
    asio::steady_timer wait(co_await asio::this_coro::executor, 300ms);
    co_await wait.async_wait(use_tuple);
    for (int i = 0; i < 20; ++i) co_await send_text(ws, "m" + std::to_string(i));
    co_await ws.async_close(websocket::close_reason(1000), use_tuple);
  });
  auto got = io.run([](std::string url) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    auto ws = co_await websocket_connect(url, {});
    if (!ws) co_return got;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      asio::steady_timer timer(ex, 1ms);
      auto raced = co_await (ws->read() || timer.async_wait(asio::use_awaitable));
      if (raced.index() == 1) continue;
      auto& message = std::get<0>(raced);
      if (!message) {
        if (message.error().kind == WsEndKind::cancelled) continue;
        break;
      }
      got.push_back(message->data);
    }
    co_return got;
  }(server.url()));
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], "m" + std::to_string(i));
}

TEST_F(WebSocketTest, PingsAreAnsweredAndReported) {
  auto pongs = std::make_shared<std::atomic<int>>(0);
  WsServer server([pongs](WsStream& ws) -> asio::awaitable<void> {
    ws.control_callback([pongs](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++*pongs;
    });
    co_await ws.async_ping({}, use_tuple);
    co_await send_text(ws, "after the ping");
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_tuple);  // sees the pong, then the client's Close
  });
  auto pings = std::make_shared<std::atomic<int>>(0);
  WsConnectOptions options;
  options.on_control = [pings](WsControl kind) {
    if (kind == WsControl::ping) ++*pings;
  };
  auto text = io.run([](std::string url, WsConnectOptions options) -> asio::awaitable<std::string> {
    auto ws = co_await websocket_connect(url, options);
    if (!ws) co_return "connect failed";
    auto message = co_await ws->read();
    co_await ws->close(std::nullopt, 2s);
    co_return message ? message->data : message.error().text;
  }(server.url(), options));
  EXPECT_EQ(text, "after the ping");
  EXPECT_EQ(pings->load(), 1);
  for (int i = 0; i < 100 && pongs->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pongs->load(), 1);
}

TEST_F(WebSocketTest, SendsTheUpgradeWithItsHeaders) {
  WsServer server([](WsStream& ws) -> asio::awaitable<void> {
    co_await ws.async_close(websocket::close_reason(1000), use_tuple);
  });
  ASSERT_TRUE(run(server.url("/app/key?protocol=7")));
  WsConnectOptions options;
  options.user_agent = "Quorvel-Desktop/1.0";
  options.extra_headers.add("X-Extra", "1");
  ASSERT_TRUE(run(server.url("/"), options));
  auto upgrades = server.upgrade_requests();
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_TRUE(upgrades[0].starts_with("GET /app/key?protocol=7 HTTP/1.1")) << upgrades[0];
  EXPECT_EQ(upgrades[0].find("User-Agent"), std::string::npos) << upgrades[0];
  EXPECT_NE(upgrades[1].find("User-Agent: Quorvel-Desktop/1.0"), std::string::npos) << upgrades[1];
  EXPECT_NE(upgrades[1].find("X-Extra: 1"), std::string::npos) << upgrades[1];
}

TEST_F(WebSocketTest, OpeningFailuresSayWhy) {
  // Declined: the status and the body of the server's answer.
  const std::string body = R"({"error":"unauthorized","message":"token revoked"})";
  RawPeer declined(RawPeer::Script{
      Step::read_until("\r\n\r\n"),
      Step::write(
          "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body),
      Step::close()});
  auto seen = run("ws://" + declined.authority() + "/v1/logs");
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().kind, WsConnectErrorKind::declined);
  EXPECT_EQ(seen.error().status, 401);
  EXPECT_EQ(seen.error().body, body);
  EXPECT_EQ(seen.error().headers.get("content-type"), "application/json");

  // A listener that never answers: the handshake time-out.
  RawPeer silent(RawPeer::Script{Step::hang()});
  WsConnectOptions quick;
  quick.handshake_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  seen = run("ws://" + silent.authority() + "/", quick);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().kind, WsConnectErrorKind::timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(silent.wait_finished(0, 5000ms));

  // Garbage instead of an HTTP answer.
  RawPeer garbage(RawPeer::Script{Step::read_until("\r\n\r\n"), Step::write("SSH-2.0-nope\r\n\r\n"),
                                  Step::close()});
  seen = run("ws://" + garbage.authority() + "/");
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().kind, WsConnectErrorKind::handshake) << seen.error().text;

  // Refused: a socket failure with its system code.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  seen = run("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  ::close(fd);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().kind, WsConnectErrorKind::io);
  EXPECT_EQ(seen.error().code, std::errc::connection_refused);
  EXPECT_EQ(seen.error().text, "Connection refused");

  seen = run("http://127.0.0.1:1/");
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().kind, WsConnectErrorKind::invalid);
}

TEST_F(WebSocketTest, SecureSocketsVerifyTheServer) {
  TestPki pki;
  auto tls = server_tls(pki.issue("DNS:localhost,IP:127.0.0.1"));
  WssServer server(tls, [](SecureStream& ws) -> asio::awaitable<void> {
    co_await ws.async_write(asio::buffer(std::string("secure hello")), use_tuple);
    co_await ws.async_close(websocket::close_reason(1000), use_tuple);
  });

  const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/";
  WsConnectOptions trusted;
  trusted.extra_ca_file = pki.ca_file();
  auto seen = run(url, trusted);
  ASSERT_TRUE(seen) << seen.error().text;
  ASSERT_EQ(seen->messages.size(), 1u);
  EXPECT_EQ(seen->messages[0].data, "secure hello");

  // A built-in root list given as a context.
  auto own = std::make_shared<ssl::context>(ssl::context::tls_client);
  own->add_certificate_authority(asio::buffer(pki.ca_pem()));
  WsConnectOptions with_context;
  with_context.ssl_context = own;
  EXPECT_TRUE(run(url, with_context));

  TestPki stranger;
  auto strange = std::make_shared<ssl::context>(ssl::context::tls_client);
  strange->add_certificate_authority(asio::buffer(stranger.ca_pem()));
  WsConnectOptions untrusted;
  untrusted.ssl_context = strange;
  seen = run(url, untrusted);
  ASSERT_FALSE(seen);
  EXPECT_EQ(seen.error().kind, WsConnectErrorKind::tls) << seen.error().text;
}

}  // namespace
}  // namespace quorvel::platform::net
