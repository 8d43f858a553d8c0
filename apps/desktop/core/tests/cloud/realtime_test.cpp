// The realtime task against the fake cloud and a scripted Pusher-protocol peer on loopback, with
// every time shortened.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "cloud/realtime.hpp"
#include "cloud/session.hpp"
#include "cloud_support.hpp"
#include "fake_cloud.hpp"
#include "raw_peer.hpp"
#include "realtime_support.hpp"
#include "test_pki.hpp"

namespace quorvel::cloud {
namespace {

using namespace std::chrono_literals;
using namespace realtime_test;
namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Starts with the key that serve_library hands out by default. The join test expects this text
// unchanged in the subscribe frame.
constexpr std::string_view kSignature = "app-key:0123abcd";
// `data` is a string that itself holds JSON, so the client has to parse twice. The "stops
// answering pings" case sends a plain object instead, which covers the other form. The socket id
// returns in the body of the authorisation request.
constexpr std::string_view kEstablished =
    R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"123.456\",\"activity_timeout\":120}"})";
constexpr std::string_view kSucceeded =
    R"({"event":"pusher_internal:subscription_succeeded","channel":"private-user-user-1","data":"{}"})";
constexpr std::string_view kEvent =
    R"({"event":"job.updated","channel":"private-user-user-1","data":"{}"})";

// One accepted WebSocket of the scripted peer, used by its script on a thread of its own.
class PeerConn {
 public:
  explicit PeerConn(tcp::socket socket) : stream_(std::move(socket)) {}
  // Answers the WebSocket handshake; false when the client left or sent something else, and then
  // no script runs.
  bool accept() {
    boost::system::error_code ec;
    stream_.accept(ec);
    return !ec;
  }
  void send(std::string_view text) {
    // A failed write is dropped on purpose, since the client may leave at any moment. The script
    // learns of it from the next read.
    boost::system::error_code ec;
    stream_.text(true);
    stream_.write(asio::buffer(text.data(), text.size()), ec);
  }
  // The next text message, or none once the client closed or the socket failed.
  std::optional<std::string> read() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    stream_.read(buffer, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buffer.data());
  }
  // Reads until the client goes away.
  void drain() {
    // Beast answers a client's close frame from inside a read, so a script that ends here also
    // lets the client finish its closing handshake. Messages read on the way are thrown away.
    while (read()) {
    }
  }
  void close() {
    boost::system::error_code ec;
    // Sends the close frame and blocks until the client's own close frame arrives or the socket
    // fails.
    stream_.close(ws::close_code::normal, ec);
  }
  tcp::socket& socket() { return stream_.next_layer(); }

 private:
  ws::stream<tcp::socket> stream_;
};

// A Pusher-protocol peer on 127.0.0.1 that runs a script per connection and records what the
// client sent.
class ScriptedPusher {
 public:
  using Script = std::function<void(PeerConn&, ScriptedPusher&)>;

  // Port 0 lets the system pick a free port, which is read back before anything asks for url().
  // The thread starts last and in the constructor's body, because accept_loop uses members
  // declared after `thread_`, such as the mutex and the descriptor list.
  explicit ScriptedPusher(Script script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  // Runs at the end of the test body, often before the fixture stops the task, so a client may
  // still be connected. The order matters: first no new connections, then wake the scripts, then
  // join them.
  ~ScriptedPusher() {
    stopping_ = true;
    // Wakes the blocking accept; the acceptor object is closed only once its thread has ended.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // Once this thread has ended, nothing adds to `connections_` any more, so the loop below can
    // walk it without the mutex.
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      // A script blocked in read() now gets an error and returns. One that is sleeping finishes
      // its sleep first.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined with the mutex released: each connection thread takes it at its end to remove its
    // descriptor, and holding it here would deadlock.
    for (auto& t : connections_) t.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Scripts call this from their connection threads. The entries of all connections share one
  // list, in order of arrival.
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(text));
    changed_.notify_all();
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return accepted_;
  }
  // Counts accepted TCP connections, including any whose WebSocket handshake fails, and is met by
  // `n` or more.
  bool wait_connections(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return accepted_ >= n; });
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      // The destructor's shutdown of the listening socket ends up here, as does any other accept
      // error.
      if (ec) return;
      {
        // Registered before the connection's thread exists, so the destructor finds every accepted
        // socket that is still in use.
        std::lock_guard lock(mutex_);
        fds_.push_back(socket.native_handle());
        ++accepted_;
        changed_.notify_all();
      }
      // One thread per connection lets a reconnecting client be served while an earlier script is
      // still running. The lambda is mutable because the socket is moved out of it.
      connections_.emplace_back([this, s = std::move(socket)]() mutable {
        // Read before the move, as a moved-from socket no longer has its descriptor.
        const int fd = s.native_handle();
        PeerConn conn(std::move(s));
        if (conn.accept()) script_(conn, *this);
        boost::system::error_code ignored;
        // A script that returns early ends the connection here, so the client sees the end of the
        // stream.
        conn.socket().shutdown(tcp::socket::shutdown_both, ignored);
        // Forgotten before it closes, so the destructor never shuts a reused descriptor.
        std::lock_guard lock(mutex_);
        std::erase(fds_, fd);
      });
    }
  }

  Script script_;
  // Never run: it exists because sockets need a context, and every call on them here is blocking.
  // It is declared before the acceptor, which is built from it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> fds_;
  std::vector<std::string> received_;
  int accepted_ = 0;
};

// Adds a cloud that signs the account's channel. The answer is
// {"auth":{"private-user-user-1":"app-key:0123abcd"}}; tests that need another one set the same
// route again.
class RealtimeTask : public RealtimeFixture {
 protected:
  void SetUp() override {
    RealtimeFixture::SetUp();
    cloud_.route_authorised(
        "POST", "/v1/me/realtime/auth",
        testing::ScriptedAnswer::json(200, R"({"auth":{")" + std::string(kChannel) + R"(":")" +
                                               std::string(kSignature) + R"("}})"));
  }
};

// Established, joined and confirmed; then `then` runs.
ScriptedPusher::Script confirmed_then(std::function<void(PeerConn&, ScriptedPusher&)> then) {
  // `then` is copied into the script, which runs anew for each connection, so a client that
  // reconnects goes through the same steps. The join is recorded before it is confirmed: when the
  // client reports that it is listening, received() already holds it.
  return [then](PeerConn& conn, ScriptedPusher& peer) {
    conn.send(kEstablished);
    auto join = conn.read();
    if (!join) return;
    peer.record(*join);
    conn.send(kSucceeded);
    then(conn, peer);
  };
}

TEST_F(RealtimeTask, JoinsConfirmsPokesAndSpacesEventPokes) {
  ScriptedPusher peer(confirmed_then([](PeerConn& conn, ScriptedPusher&) {
    // The confirmation pokes at once. The events at about 100 ms and 150 ms both fall inside the
    // spacing after it, so they share one delayed poke: two in total.
    std::this_thread::sleep_for(100ms);
    conn.send(kEvent);  // within the spacing of the confirmation's poke
    std::this_thread::sleep_for(50ms);
    conn.send(kEvent);
    // Another user's channel: this event must not add a poke.
    conn.send(R"({"event":"job.updated","channel":"private-user-other"})");
    conn.drain();
  }));
  serve_library(peer.url());
  start();
  ASSERT_TRUE(lines_->wait_for("realtime: listening for news of this account")) << lines_->all();
  ASSERT_TRUE(agent_->wait_pokes(2));
  EXPECT_TRUE(signals_->live.load());
  // Long enough for a wrong third poke to show up, since wait_pokes(2) would not notice one.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(agent_->pokes(), 2) << "a burst within the spacing gives one more poke";
  auto times = agent_->times();
  EXPECT_GE(times[1] - times[0], 390ms);

  auto received = peer.received();
  ASSERT_FALSE(received.empty());
  // Compared as exact text, so the order of the keys counts as well as their values.
  EXPECT_EQ(received[0], R"({"data":{"auth":"app-key:0123abcd","channel":"private-user-user-1"},)"
                         R"("event":"pusher:subscribe"})");
  auto requests = cloud_.requests();
  bool saw_auth = false;
  for (const auto& r : requests) {
    if (r.path == "/v1/me/realtime/auth") {
      saw_auth = true;
      // The socket id is the one from kEstablished, which shows that the task took it out of the
      // nested JSON.
      EXPECT_EQ(r.body, R"({"socketId":"123.456","channelNames":["private-user-user-1"]})");
    }
  }
  EXPECT_TRUE(saw_auth);
}

TEST_F(RealtimeTask, ResetEndsALiveConnectionAtOnceAndPokes) {
  ScriptedPusher peer(confirmed_then([](PeerConn& conn, ScriptedPusher&) { conn.drain(); }));
  serve_library(peer.url());
  start();
  // The first poke is the confirmation's, and the live flag must already be set when it is seen.
  // The second can then come from nothing but the end of the connection, as this peer sends no
  // events.
  ASSERT_TRUE(agent_->wait_pokes(1)) << lines_->all();
  ASSERT_TRUE(signals_->live.load());
  signals_->reset.notify();
  ASSERT_TRUE(agent_->wait_pokes(2)) << "the end of a live connection pokes";
  ASSERT_TRUE(peer.wait_connections(2)) << "Restart connects again at once";
  // Checked after the second connection was accepted, when a back-off line for the first would
  // already have been logged.
  EXPECT_EQ(lines_->count("connecting again"), 0) << lines_->all();
}

// Established, then confirms whatever channel the client joins.
void confirm_any_channel(PeerConn& conn, ScriptedPusher& peer) {
  // Confirms the channel named in the join rather than a fixed one, for tests where the user
  // changes or where it does not matter who joins.
  conn.send(kEstablished);
  auto join = conn.read();
  if (!join) return;
  peer.record(*join);
  // Parsing with exceptions off gives a discarded value for bad JSON. An exception leaving this
  // function would end the whole test process, because it runs on the peer's thread.
  const auto frame = nlohmann::json::parse(*join, nullptr, false);
  if (frame.is_discarded()) return;
  const std::string channel = frame["data"].value("channel", "");
  conn.send(nlohmann::json{
      {"event", "pusher_internal:subscription_succeeded"}, {"channel", channel}, {"data", "{}"}}
                .dump());
  conn.drain();
}

TEST_F(RealtimeTask, TheServicesOwnPingIsAnsweredWithAPong) {
  ScriptedPusher peer(confirmed_then([](PeerConn& conn, ScriptedPusher& peer) {
    conn.send(R"({"event":"pusher:ping","data":{}})");
    // Stored after the join, so the pong is entry 1 of received().
    if (auto answer = conn.read()) peer.record(*answer);
    conn.drain();
  }));
  serve_library(peer.url());
  start();
  // The peer's thread records the pong at its own time, so the test polls for it before reading
  // entry 1.
  ASSERT_TRUE(eventually([&] { return peer.received().size() >= 2; })) << lines_->all();
  EXPECT_EQ(peer.received()[1], R"({"event":"pusher:pong","data":{}})");
  EXPECT_EQ(lines_->count("again in"), 0) << lines_->all();
}

TEST_F(RealtimeTask, AConfirmationOfAnotherChannelConfirmsNothing) {
  ScriptedPusher peer([](PeerConn& conn, ScriptedPusher& peer) {
    conn.send(kEstablished);
    auto join = conn.read();
    if (!join) return;
    peer.record(*join);
    conn.send(
        R"({"event":"pusher_internal:subscription_succeeded","channel":"private-user-other","data":"{}"})");
    // The event has the right channel but comes before a valid confirmation, so it must not poke
    // either. The attempt ends when the time for confirming runs out.
    conn.send(kEvent);  // the account's channel, still unconfirmed
    conn.drain();
  });
  serve_library(peer.url());
  start();
  ASSERT_TRUE(
      lines_->wait_for("realtime: the subscription was never confirmed; connecting again in"))
      << lines_->all();
  EXPECT_EQ(lines_->count("listening for news"), 0) << lines_->all();
  EXPECT_EQ(agent_->pokes(), 0);
  EXPECT_FALSE(signals_->live.load());
}

TEST_F(RealtimeTask, AResetGivenBeforeTheJoinEndsTheFirstListeningAtOnce) {
  // Kept from while nobody listened for it: the first listening step ends with a quiet Restart
  // and the task joins again at once.
  signals_->reset.notify();
  // The script serves every connection alike, so the second join is confirmed just as the first
  // was.
  ScriptedPusher peer(&confirm_any_channel);
  serve_library(peer.url());
  start();
  ASSERT_TRUE(peer.wait_connections(2)) << lines_->all();
  ASSERT_TRUE(lines_->wait_for("realtime: listening for news of this account")) << lines_->all();
  EXPECT_EQ(peer.received().size(), 2u) << "a join on each connection";
  EXPECT_EQ(lines_->count("again in"), 0) << "a Restart logs nothing\n" << lines_->all();
}

TEST_F(RealtimeTask, ServerCloseClearsLiveAndBacksOff) {
  ScriptedPusher peer(confirmed_then([](PeerConn& conn, ScriptedPusher&) {
    // Leaves the client time to become live before the close. The two pokes expected below are the
    // confirmation's and the one for losing a live connection.
    std::this_thread::sleep_for(100ms);
    conn.close();
    conn.drain();
  }));
  serve_library(peer.url());
  start();
  ASSERT_TRUE(lines_->wait_for("realtime: the service closed the connection; connecting again in"))
      << lines_->all();
  EXPECT_TRUE(agent_->wait_pokes(2));
  EXPECT_TRUE(peer.wait_connections(2));
}

// One way for a connection to fail and the log text it must give. `line` is matched as a part of
// the logged line, so the retry cases stop before the delay, which varies. `name` labels failures
// and also selects the extra check for pings.
struct FailureCase {
  const char* name;
  ScriptedPusher::Script script;
  const char* line;
};

TEST_F(RealtimeTask, ConnectionFailuresAreLoggedWithTheirKind) {
  // 71,680 bytes, sent as a single message after the join. The client is expected to fail the
  // WebSocket rather than deliver it.
  const std::string big(70 * 1024, 'x');
  const FailureCase cases[] = {
      {"silence after connect", [](PeerConn& c, ScriptedPusher&) { c.drain(); },
       "realtime: the service said nothing; connecting again in "},
      {"no confirmation",
       [](PeerConn& c, ScriptedPusher&) {
         // The join that follows is read by drain() and dropped, so no confirmation is ever sent.
         c.send(kEstablished);
         c.drain();
       },
       "realtime: the subscription was never confirmed; connecting again in "},
      {"error 4200",
       [](PeerConn& c, ScriptedPusher&) {
         // Sent in place of the established frame. Code 4200 leads to the growing back-off, while
         // 4001 in the next case leads to the ten-minute wait.
         c.send(R"({"event":"pusher:error","data":{"code":4200,"message":"later"}})");
         c.drain();
       },
       "realtime: the service refused (4200 later); connecting again in "},
      {"error 4001",
       [](PeerConn& c, ScriptedPusher&) {
         c.send(kEstablished);
         // Waiting for the join puts the error after the subscription has been asked for, so a
         // refusal is also covered at that later stage.
         c.read();
         c.send(R"({"event":"pusher:error","data":{"code":4001,"message":"App key not found"}})");
         c.drain();
       },
       "realtime: the service refused (4001 App key not found); trying again in ten minutes"},
      {"subscription error",
       [](PeerConn& c, ScriptedPusher&) {
         c.send(kEstablished);
         c.read();
         c.send(R"({"event":"pusher:subscription_error","channel":"x","data":{"status":401}})");
         c.drain();
       },
       "realtime: the service refused the subscription; trying again in ten minutes"},
      {"oversized frame",
       [big](PeerConn& c, ScriptedPusher&) {
         c.send(kEstablished);
         c.read();
         c.send(big);
         c.drain();
       },
       "realtime: the WebSocket failed; connecting again in "},
      {"stops answering pings",
       [](PeerConn& c, ScriptedPusher& peer) {
         // The service asks for a check after 1 s of silence. The script then records what arrives
         // and answers nothing, so received() holds the join followed by the client's ping.
         c.send(
             R"({"event":"pusher:connection_established","data":{"socket_id":"1.2","activity_timeout":1}})");
         if (auto join = c.read()) peer.record(*join);
         c.send(kSucceeded);
         while (auto m = c.read()) peer.record(*m);
       },
       "realtime: the service stopped answering; connecting again in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPusher peer(c.script);
    serve_library(peer.url());
    // Fresh objects for each case. stop() gives resets that may stay pending, and a pending reset
    // would end the next case's first listening step early. It also empties `agent_`, and old log
    // lines could satisfy a later wait.
    signals_ = std::make_shared<RealtimeSignals>();
    agent_ = std::make_shared<CountingAgent>();
    lines_ = std::make_shared<Lines>();
    auto timings = short_timings();
    timings.activity_floor = 200ms;  // the service's 1 s held at the shortened floor
    start(timings);
    EXPECT_TRUE(lines_->wait_for(c.line)) << lines_->all();
    // Stops the task before the peer goes out of scope, so it never retries against a peer that is
    // gone.
    stop();
    if (std::string_view(c.name) == "stops answering pings") {
      auto got = peer.received();
      EXPECT_GE(got.size(), 2u);
      // EXPECT_GE does not leave the test, so the index needs its own guard.
      if (got.size() >= 2) {
        EXPECT_EQ(got[1], kPusherPingFrame);
      }
    }
  }
}

TEST_F(RealtimeTask, RefusedHandshakeAndUnusableAddress) {
  // Reads the upgrade request and answers with plain HTTP, so the TCP connection succeeds and the
  // WebSocket handshake fails. The status has to appear in the log line.
  testing::RawPeer refusing(testing::RawPeer::Script{
      testing::RawPeer::Step::read_request(),
      testing::RawPeer::Step::write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")});
  serve_library("ws://" + refusing.authority());
  start();
  EXPECT_TRUE(
      lines_->wait_for("realtime: the service could not be reached (the service answered 403); "
                       "connecting again in "))
      << lines_->all();
  stop();

  // An unencrypted address outside loopback. The other tests show that the same scheme is opened
  // on loopback, so it is the host that makes this one unusable, and the wait is the long one.
  serve_library("ws://192.0.2.1:6001");
  // The new log keeps the first half's lines out of this check, and stop() took the agent away.
  lines_ = std::make_shared<Lines>();
  agent_ = std::make_shared<CountingAgent>();
  start();
  EXPECT_TRUE(lines_->wait_for(
      "realtime: the service's address is not one this app opens; trying again in ten minutes"))
      << lines_->all();
}

TEST_F(RealtimeTask, NoServiceIsLoggedOnce) {
  cloud_.route_authorised("GET", "/v1/me/library",
                          testing::ScriptedAnswer::json(200, R"({"teams":[],"realtime":null})"));
  start();
  ASSERT_TRUE(
      lines_->wait_for("realtime: this Quorvel has no realtime service; reading on a timer"));
  // Ends the wait early and so causes another library read. That read finds no service again and
  // must add no second line.
  signals_->reset.notify();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(lines_->count("no realtime service"), 1);
  int reads = 0;
  // Each comparison adds 1 when it holds. Two reads or more prove that the single log line is not
  // due to a single attempt.
  for (const auto& r : cloud_.requests()) reads += r.path == "/v1/me/library";
  EXPECT_GE(reads, 2);
}

TEST_F(RealtimeTask, FailedLibraryReadIsLoggedAndBackedOff) {
  cloud_.route_authorised("GET", "/v1/me/library",
                          testing::cloud_error(500, "internal", "try later"));
  start();
  ASSERT_TRUE(lines_->wait_for("realtime: where to connect was not read (")) << lines_->all();
  // The base is 50 ms here, yet the logged wait is a whole second. With the 2 s base of
  // AFailedReadWaitIsNotCutShortByWakeUps it is 2 s.
  EXPECT_TRUE(lines_->wait_for("); trying again in 1 s")) << lines_->all();
}

TEST_F(RealtimeTask, UnsignedChannelIsALastingRefusal) {
  ScriptedPusher peer([](PeerConn& c, ScriptedPusher&) {
    c.send(kEstablished);
    c.drain();
  });
  serve_library(peer.url());
  // The call succeeds but signs another user's channel. The task must look for its own name in the
  // answer and treat its absence as a refusal, without joining or poking.
  cloud_.route_authorised(
      "POST", "/v1/me/realtime/auth",
      testing::ScriptedAnswer::json(200, R"({"auth":{"private-user-other":"k:s"}})"));
  start();
  EXPECT_TRUE(lines_->wait_for(
      "realtime: Quorvel did not sign this account's channel; trying again in ten minutes"))
      << lines_->all();
  EXPECT_FALSE(signals_->live.load());
  EXPECT_EQ(agent_->pokes(), 0);
}

TEST_F(RealtimeTask, TrustsOnlyTheBuiltInRoots) {
  // The service's authority is trusted by the process's default store but not built in.
  const auto pki = testing::make_test_pki({"localhost"}, {"127.0.0.1"});
  // The process id keeps test processes that run side by side from sharing the file.
  const auto ca_file = std::filesystem::temp_directory_path() /
                       ("realtime-ca-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(ca_file) << pki.ca_pem;
  ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  // Used purely as a TLS listener with the test certificate; the library is still read from
  // `cloud_`.
  testing::FakeCloud tls_peer({0, pki.server_chain_pem, pki.server_key_pem});
  serve_library(tls_peer.origin_with_host("localhost").replace(0, 5, "wss"));
  start();
  // EXPECT rather than ASSERT, so that the variable is unset and the file removed even when this
  // fails.
  EXPECT_TRUE(
      lines_->wait_for("realtime: the service could not be reached (the TLS handshake "
                       "failed); connecting again in "))
      << lines_->all();
  // The task has to end before the environment changes, as its next handshake could otherwise read
  // the variable while it is being unset.
  stop();
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(ca_file);
}

TEST_F(RealtimeTask, NobodySignedInSendsNothing) {
  // Removes what SetUp stored, before the task starts. Neither the start nor a poke may then lead
  // to a request.
  setup_.store->remove("session");
  setup_.store->remove("session-access");
  start();
  std::this_thread::sleep_for(300ms);
  signals_->poke.notify();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cloud_.requests().empty());
  EXPECT_EQ(lines_->all(), "");
}

TEST_F(RealtimeTask, AnotherUserSigningInMovesToTheirChannelQuietly) {
  // Signs both channels at once, so the test also shows that the task picks the signature of the
  // current user.
  cloud_.route_authorised(
      "POST", "/v1/me/realtime/auth",
      testing::ScriptedAnswer::json(
          200,
          R"({"auth":{"private-user-user-1":"app-key:a","private-user-user-2":"app-key:b"}})"));
  ScriptedPusher peer(&confirm_any_channel);
  serve_library(peer.url());
  auto timings = short_timings();
  // The user check is what notices the change, as sign_in_as gives no signal. At the usual 10 s it
  // could come too late for the 10 s waits.
  timings.user_check_every = 200ms;
  start(timings);
  ASSERT_TRUE(lines_->wait_for("realtime: listening for news of this account")) << lines_->all();

  sign_in_as("user-2");
  ASSERT_TRUE(lines_->wait_count("realtime: listening for news of this account", 2))
      << lines_->all();
  auto joins = peer.received();
  // Exact, so a needless reconnect would fail here as well.
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_NE(joins[0].find(R"("channel":"private-user-user-1")"), std::string::npos);
  EXPECT_NE(joins[1].find(R"("channel":"private-user-user-2")"), std::string::npos);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_TRUE(agent_->wait_pokes(3)) << "confirmation, end of the live connection, confirmation";
  EXPECT_TRUE(signals_->live.load());
  EXPECT_EQ(lines_->count("again in"), 0) << "a Restart logs nothing\n" << lines_->all();
}

TEST_F(RealtimeTask, SigningOutWhileListeningEndsTheConnectionQuietly) {
  ScriptedPusher peer([](PeerConn& conn, ScriptedPusher& peer) {
    confirm_any_channel(conn, peer);
    // Reached when drain() inside confirm_any_channel returns, which means that the client's
    // socket is gone. received() then holds the join and this mark.
    peer.record("gone");
  });
  serve_library(peer.url());
  auto timings = short_timings();
  timings.user_check_every = 200ms;
  start(timings);
  ASSERT_TRUE(agent_->wait_pokes(1)) << lines_->all();
  ASSERT_TRUE(signals_->live.load());
  // Taken once the connection is live, after the library read and the authorisation, so any later
  // request shows up as a difference.
  const auto requests_before = cloud_.requests().size();

  sign_out();
  ASSERT_TRUE(agent_->wait_pokes(2)) << "the end of a live connection pokes";
  EXPECT_FALSE(signals_->live.load());
  ASSERT_TRUE(eventually([&] { return peer.received().size() == 2; })) << "the socket was closed";
  // Several signed-out waits pass: nobody is signed in, so nothing is asked or logged.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(cloud_.requests().size(), requests_before);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(lines_->all(), "realtime: listening for news of this account\n");
}

TEST_F(RealtimeTask, SessionEndingDuringAuthorisationStartsOverQuietly) {
  // The cloud ends the session while the channel is being signed: the call is refused and the
  // refresh that follows too, so the client finds nobody signed in.
  const auto access = session_.access_token, refresh = session_.refresh_token;
  // A plain route, because the handler must answer 401 itself. It revokes both tokens before
  // answering, so the refresh that the client tries next fails as well.
  cloud_.route("POST", "/v1/me/realtime/auth",
               [this, access, refresh](const testing::CloudRequestRecord&) {
                 cloud_.revoke_access_token(access);
                 cloud_.revoke_refresh_token(refresh);
                 return testing::cloud_error(401, "unauthorized", "Sign in again.");
               });
  ScriptedPusher peer([](PeerConn& conn, ScriptedPusher& peer) {
    conn.send(kEstablished);
    // The script drops whatever it reads, so "gone" is the first entry, written when the client
    // closes.
    conn.drain();
    peer.record("gone");
  });
  serve_library(peer.url());
  start();
  ASSERT_TRUE(eventually([&] { return !peer.received().empty(); })) << lines_->all();
  // One refused refresh is enough: the client must not keep asking with a session that has ended.
  EXPECT_EQ(cloud_.count("POST", "/v1/auth/refresh"), 1u);
  // A poke must not bring the task back to the library while nobody is signed in.
  signals_->poke.notify();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(library_reads(), 1u) << "nobody is signed in any more";
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(lines_->all(), "") << "SignedOut is a Restart: no log line";
  EXPECT_EQ(agent_->pokes(), 0);
}

// The delay in "connecting again in N ms" of each logged retry.
std::vector<long> retry_delays_ms(Lines& lines) {
  std::vector<long> out;
  for (const auto& line : lines.matching("; connecting again in ")) {
    // In "...; connecting again in 57 ms" the last " in " is followed by the number: 4 characters
    // on, stol reads 57 and stops at the space. The unit is not looked at, so the delays must be
    // logged in milliseconds.
    const auto at = line.rfind(" in ");
    out.push_back(std::stol(line.substr(at + 4)));
  }
  return out;
}

TEST_F(RealtimeTask, AConnectionThatLastedLongEnoughStartsTheBackOffAgain) {
  // Three connections closed at once, then one that listens past attempt_reset_after and is
  // closed, then one that stays.
  auto seen = std::make_shared<std::atomic<int>>(0);
  ScriptedPusher peer([seen](PeerConn& conn, ScriptedPusher& peer) {
    // Numbers the connections from 1, and the number decides how this one behaves.
    const int n = ++*seen;
    if (n <= 3) {
      conn.close();
      conn.drain();
      return;
    }
    if (n == 4) {
      confirmed_then([](PeerConn& c, ScriptedPusher&) {
        // 900 ms of listening is past the 600 ms set below, so the close that follows counts as
        // the first failure of a new series.
        std::this_thread::sleep_for(900ms);
        c.close();
        c.drain();
      })(conn, peer);
      return;
    }
    confirmed_then([](PeerConn& c, ScriptedPusher&) { c.drain(); })(conn, peer);
  });
  serve_library(peer.url());
  auto timings = short_timings();
  // Far above any delay expected here, so the cap cannot hide whether the doubling went on or
  // started again.
  timings.backoff_cap = 60s;
  timings.attempt_reset_after = 600ms;
  start(timings, 50ms);
  ASSERT_TRUE(lines_->wait_count("; connecting again in ", 4)) << lines_->all();
  ASSERT_TRUE(peer.wait_connections(5));
  const auto delays = retry_delays_ms(*lines_);
  // Four closed connections give four lines. The fifth stays open and adds none, and the indexes
  // below need all four.
  ASSERT_EQ(delays.size(), 4u) << lines_->all();
  // Base 50 ms doubled per attempt, plus up to 255/1024 of itself.
  EXPECT_TRUE(delays[0] >= 50 && delays[0] < 63) << delays[0];
  // 255/1024 is just under a quarter, so the second delay is at most about 124.9 ms. The same sum
  // gives 62.5 ms for the first and 249.8 ms for the third.
  EXPECT_TRUE(delays[1] >= 100 && delays[1] < 125) << delays[1];
  EXPECT_TRUE(delays[2] >= 200 && delays[2] < 250) << delays[2];
  // Without the fresh start this delay would be 400 ms or more, far outside the range.
  EXPECT_TRUE(delays[3] >= 50 && delays[3] < 63) << "attempt back to 1, not 4: " << delays[3];
}

TEST_F(RealtimeTask, AFailedReadWaitIsNotCutShortByWakeUps) {
  cloud_.route_authorised("GET", "/v1/me/library",
                          testing::cloud_error(500, "internal", "try later"));
  auto timings = short_timings();
  timings.backoff_cap = 60s;
  // The base of 2 s leaves room to send both signals and look again after 1 s, while the wait must
  // still be running.
  start(timings, 2s);
  ASSERT_TRUE(lines_->wait_for("); trying again in 2 s")) << lines_->all();
  signals_->poke.notify();
  signals_->reset.notify();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(library_reads(), 1u) << "the wait of at least 2 s ended early";
  // The next read finds no service, whose wait a reset can end when the test stops.
  cloud_.route_authorised("GET", "/v1/me/library",
                          testing::ScriptedAnswer::json(200, R"({"realtime":null})"));
  // The wait ends by itself within the 10 s limit, and the next read gets the new answer.
  EXPECT_TRUE(lines_->wait_for("no realtime service")) << lines_->all();
}

}  // namespace
}  // namespace quorvel::cloud
