// The HTTP client against loopback peers: framings, broken answers, caps, time-outs,
// streamed bodies, redirects, proxies, TLS and kept connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/http_client.hpp"
#include "net_support.hpp"
#include "raw_peer.hpp"

namespace quorvel::platform::net {
namespace {

using namespace test;
using quorvel::testing::RawPeer;
using Step = RawPeer::Step;
using Result = std::expected<Response, HttpError>;

// Returns the client for a test. With the default settings a request carries "Connection: close"
// and a redirect is handed back unfollowed, as tests below check, so a test that needs kept
// connections or redirects passes its own settings.
std::shared_ptr<HttpClient> make_client(ClientSettings settings = {}) {
  auto client = HttpClient::create(std::move(settings));
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// Reads the request, answers `answer` and closes.
RawPeer::Script answer(std::string answer) {
  // Reading the request first keeps the peer from answering before it was asked. The close matters
  // as much as the write: it ends a body that has no stated length, and it is the FIN that cuts
  // short a body whose stated length was not reached.
  return {Step::read_request(), Step::write(std::move(answer)), Step::close()};
}

class HttpClientTest : public ::testing::Test {
 protected:
  // Starts the client's coroutine on the I/O threads and blocks the test thread until its result
  // is there. The request is taken by value, so a test that passes an lvalue keeps its own copy
  // and can change and send it again.
  Result send(const std::shared_ptr<HttpClient>& client, Request request) {
    return io.run(client->send(std::move(request)));
  }
  Result get(const std::shared_ptr<HttpClient>& client, const std::string& url) {
    return send(client, Request("GET", url));
  }
  IoThreads io;
};

// Each answer marks the end of its body in a different way: a stated length, a last chunk of size
// 0, the close of the connection, or a 204 that has no body at all.
TEST_F(HttpClientTest, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
  };
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "hello"},
      {"close-delimited HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nhello until the end",
       "hello until the end"},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    // Each case has a peer of its own, whose single script serves one connection, so no answer can
    // spill over into the next case.
    RawPeer peer(answer(c.answer));
    auto result = get(client, peer.http_origin() + "/x");
    ASSERT_TRUE(result) << c.name << ": " << result.error().text;
    EXPECT_EQ(result->body, c.body) << c.name;
    // The integer division checks only the class of the status: 200, 201 and 204 all give 2.
    EXPECT_EQ(result->status / 100, 2) << c.name;
  }
}

// A head-only request answers once the head is in, whatever the body would be: a large one, or
// one that never comes (the request's own time-out is far away and would fail the test).
TEST_F(HttpClientTest, HeadOnlyRequestLeavesTheBodyUnread) {
  ClientSettings settings;
  // Keeping connections is switched on so that the close seen below means something: an idle
  // connection would stay open for 30 s, well past the 10 s the test waits for the peer to see the
  // end.
  settings.keep_alive_idle = 30s;
  auto client = make_client(settings);
  for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n<html>",
                           "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n"}) {
    // The peer hangs instead of closing, so only the client can end this connection. The first
    // head is followed by 6 bytes of a body of 100000000, the second by a chunk size without its
    // chunk.
    RawPeer peer({Step::read_request(), Step::write(head), Step::hang()});
    Request request("GET", peer.http_origin() + "/library");
    request.head_only = true;
    request.timeout = 60s;
    auto result = send(client, std::move(request));
    ASSERT_TRUE(result) << result.error().text;
    // "HTTP/1.1 " is nine characters long, so the three characters from offset 9 are the status,
    // "200" or "404".
    EXPECT_EQ(result->status, std::string_view(head).substr(9, 3) == "200" ? 200 : 404);
    EXPECT_TRUE(result->body.empty());
    // The request succeeds, and this flag is what tells an unread body from an empty one.
    EXPECT_FALSE(result->body_complete);
    EXPECT_TRUE(peer.wait_finished(0, 10s)) << "the connection was kept";
  }
}

// A request pinned to endpoints goes only there: its name is never looked up again (".invalid"
// never resolves), and the Host field still names it.
TEST_F(HttpClientTest, APinnedRequestConnectsOnlyWhereItIsPinned) {
  RawPeer peer(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  // The URL carries the peer's real port because the Host field is built from the URL, not from
  // the pinned endpoint.
  Request request("GET", "http://vantle.invalid:" + std::to_string(peer.port()) + "/v1/apps");
  request.connect_to = {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), peer.port())};
  request.timeout = 20s;
  auto result = send(make_client(), std::move(request));
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->body, "ok");
  EXPECT_NE(peer.received(0).find("Host: vantle.invalid:" + std::to_string(peer.port())),
            std::string::npos);

  // Pinned to where nothing listens, it fails there rather than going anywhere else.
  RawPeer other(answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"));
  Request stray("GET", other.http_origin() + "/v1/apps");
  // The URL itself names a peer that is listening and would answer "no", so a client that fell
  // back from the pinned endpoint to the URL's address would succeed here and be caught.
  stray.connect_to = {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1)};
  stray.timeout = 20s;
  auto refused = send(make_client(), std::move(stray));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().phase, HttpPhase::connect);
  // The error alone would not rule out a connection tried on the side; the count does.
  EXPECT_EQ(other.connection_count(), 0u);
}

// A peer that refuses an upload from its head, answers and resets the connection breaks the
// send; its answer arrived all the same and is what the caller gets.
TEST_F(HttpClientTest, AnAnswerGivenBeforeTheBodyWasTakenIsReported) {
  const std::string refusal = "{\"message\":\"The file is too large.\"}";
  // The peer reads no further than the blank line after the head. The delay gives the answer time
  // to reach the client before the reset breaks the connection.
  RawPeer peer(
      {Step::read_until("\r\n\r\n"),
       Step::write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: " +
                   std::to_string(refusal.size()) + "\r\nConnection: close\r\n\r\n" + refusal),
       Step::delay(200ms), Step::reset()});
  Request request("POST", peer.http_origin() + "/v1/apps");
  // 64 MiB is far more than the socket buffers hold, so the client is still sending when the reset
  // arrives. A small body would be written in full, and the broken send would never be exercised.
  request.set_body(std::string(64 * 1024 * 1024, 'x'));
  request.timeout = 60s;
  auto result = send(make_client(), std::move(request));
  ASSERT_TRUE(result) << phase_name(result.error().phase) << ": " << result.error().text;
  EXPECT_EQ(result->status, 413);
  EXPECT_EQ(result->body, refusal);
}

// Name look-ups each run on a thread of their own, beside each other, and give the port asked.
TEST_F(HttpClientTest, NameLookUpsRunBesideEachOther) {
  std::vector<std::future<bool>> pending;
  for (int i = 0; i < 16; ++i) {
    // The futures are only collected here and waited for after the loop, so the sixteen look-ups
    // overlap.
    pending.push_back(asio::co_spawn(
        io.executor(),
        []() -> asio::awaitable<bool> {
          auto found = co_await look_up_host("localhost", 8843, 20s);
          // The look-up must succeed, give at least one endpoint, and put the port it was asked
          // for into it; the order of the tests keeps front() from being called on an empty
          // result.
          co_return found && !found->empty() && found->front().port() == 8843;
        },
        asio::use_future));
  }
  for (auto& f : pending) EXPECT_TRUE(f.get());
}

// Each case connects afresh and gets an answer that is cut off, malformed or too large. All must
// fail in the read phase, and the kind separates a broken connection (io) from bytes that are not
// HTTP (protocol) and from a limit that was passed (too_large).
TEST_F(HttpClientTest, BrokenAnswersFailInTheReadPhase) {
  struct Case {
    const char* name;
    RawPeer::Script script;
    HttpErrorKind kind;
    // The default lets a case leave the cap out; only the two cases about the body cap set it.
    std::size_t max_body = kDefaultMaxBody;
  };
  // The line is 7 + 17408 + 2 = 17417 bytes long, which by itself is more than the 16384 bytes of
  // 16 KiB.
  const std::string big_header = "X-Big: " + std::string(17 * 1024, 'a') + "\r\n";
  // Both cap cases send 11 bytes against a cap of 10, one byte too many. The first states its
  // length, so the head already shows the excess; the second states none, so it only shows while
  // the body is being read.
  const Case cases[] = {
      {"short body then FIN", answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"),
       HttpErrorKind::io},
      {"short chunked body then FIN",
       answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"), HttpErrorKind::io},
      {"nothing then FIN", answer(""), HttpErrorKind::io},
      {"garbage status line", answer("SPDY/9 banana\r\n\r\n"), HttpErrorKind::protocol},
      {"reset mid-body",
       {Step::read_request(), Step::write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhal"),
        Step::delay(50ms), Step::reset()},
       HttpErrorKind::io},
      {"body over the cap", answer("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789A"),
       HttpErrorKind::too_large, 10},
      {"close-delimited body over the cap", answer("HTTP/1.0 200 OK\r\n\r\n0123456789A"),
       HttpErrorKind::too_large, 10},
      {"header block over 16 KiB", answer("HTTP/1.1 200 OK\r\n" + big_header + "\r\n"),
       HttpErrorKind::too_large},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    RawPeer peer(c.script);
    Request request("GET", peer.http_origin() + "/");
    // The cap belongs to the request and not to the client, which is why one client can serve all
    // the cases.
    request.max_body = c.max_body;
    auto result = send(client, request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().phase, HttpPhase::read) << c.name << ": " << result.error().text;
    EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().text;
    // The client keeps no connections here, so a failure must not be put down to a reused one.
    EXPECT_FALSE(result.error().reused_connection) << c.name;
    EXPECT_FALSE(result.error().text.empty()) << c.name;
  }
}

TEST_F(HttpClientTest, RefusedConnectionFailsInTheConnectPhase) {
  // A bound socket that does not listen: connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which makes bind choose a free one; getsockname then
  // reads back which port it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  // The socket stays open until the request is over. Closing it earlier would free the port, and
  // another process could start listening there.
  auto result = get(make_client(), url);
  ::close(fd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, HttpPhase::connect);
  EXPECT_EQ(result.error().kind, HttpErrorKind::io);
  // The stored code is compared with a portable condition, so the test does not depend on the
  // platform's own error number.
  EXPECT_EQ(result.error().code, std::errc::connection_refused);
  EXPECT_EQ(result.error().text, "Connection refused");
  // No connection was ever made, so this must not look like one that broke while in use.
  EXPECT_FALSE(result.error().broke_after_connect());
}

TEST_F(HttpClientTest, InvalidRequestsAreNotSent) {
  auto client = make_client();
  // One string that is no URL, one with a scheme the client does not speak, and one with an empty
  // host.
  for (const char* url : {"not a url", "ftp://127.0.0.1/", "http:///nohost"}) {
    auto result = get(client, url);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().kind, HttpErrorKind::invalid_request) << url;
    // No connection is tried, yet the error needs a phase; a request that is turned down
    // beforehand counts under connect.
    EXPECT_EQ(result.error().phase, HttpPhase::connect) << url;
  }
  RawPeer peer(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  Request request("GET", peer.http_origin());
  // A line break inside a value would end the header and make the rest a second Host line. The
  // whole request must be refused rather than sent with the value cut or cleaned.
  request.headers.add("X-Injected", "a\r\nHost: evil");
  auto result = send(client, request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::invalid_request);
  // The peer is ready to answer, so zero connections shows that the check comes before connecting.
  EXPECT_EQ(peer.connection_count(), 0u);
}

TEST_F(HttpClientTest, StallsEndWithinTheDeadline) {
  struct Case {
    const char* name;
    RawPeer::Script script;
    ClientSettings settings;
    // When this is empty the request sets no deadline, and the time-outs in the client's settings
    // are what must end the stall.
    std::optional<Duration> request_timeout;
  };
  ClientSettings read_timeout;
  read_timeout.read_timeout = 300ms;
  ClientSettings whole_default;
  whole_default.request_timeout = 300ms;
  // In the trickling case the bytes come about 100 ms apart, within the 300 ms read time-out, so
  // each arrival holds that time-out off. The request's deadline of 350 ms passes between the
  // third byte at about 300 ms and the fourth at about 400 ms.
  const Case cases[] = {
      {"no answer, request deadline", {Step::read_request(), Step::hang()}, {}, 300ms},
      {"half a body, request deadline",
       {Step::read_request(), Step::write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"),
        Step::hang()},
       {},
       300ms},
      {"no answer, read time-out", {Step::read_request(), Step::hang()}, read_timeout, {}},
      {"no answer, client's whole-request default",
       {Step::read_request(), Step::hang()},
       whole_default,
       {}},
      // A trickle keeps the read time-out from firing but not the whole deadline.
      {"trickling body, request deadline",
       {Step::read_request(), Step::write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"),
        Step::delay(100ms), Step::write("a"), Step::delay(100ms), Step::write("b"),
        Step::delay(100ms), Step::write("c"), Step::delay(100ms), Step::write("d"), Step::hang()},
       read_timeout,
       350ms},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.script);
    // The time-outs under test are client settings, so each case needs its own client.
    auto client = make_client(c.settings);
    Request request("GET", peer.http_origin() + "/");
    request.timeout = c.request_timeout;
    const auto start = std::chrono::steady_clock::now();
    auto result = send(client, request);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().phase, HttpPhase::timeout) << c.name << ": " << result.error().text;
    EXPECT_TRUE(result.error().is_timeout()) << c.name;
    // The limits are 300 and 350 ms; the bound is loose so that a busy machine does not fail the
    // test, while a request that hangs still does.
    EXPECT_LT(took, 3s) << c.name;
    // The socket was closed: the peer sees the end of the connection.
    EXPECT_TRUE(peer.wait_finished(0, 5000ms)) << c.name;
  }
}

TEST_F(HttpClientTest, CancellingTheCallerClosesTheConnection) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The peer takes the request and then stays silent, so the send cannot finish by itself before
  // the timer does.
  RawPeer peer({Step::read_request(), Step::hang()});
  auto client = make_client();
  auto url = peer.http_origin() + "/";
  const auto start = std::chrono::steady_clock::now();
  // The client and the URL are parameters of the lambda and not captures. A coroutine keeps its
  // parameters in its own frame, whereas captures live in the lambda object, a temporary that the
  // running coroutine must not depend on.
  auto outcome = io.run(
      [](std::shared_ptr<HttpClient> client, std::string url) -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        // The || operator runs both operations, cancels the one still pending once the other
        // completes, and returns only when both have ended. A send that ignored cancellation would
        // therefore hold up this line.
        auto raced =
            co_await (client->send(Request("GET", url)) || timer.async_wait(asio::use_awaitable));
        co_return raced.index();
      }(client, url));
  // Index 0 would be the send and index 1 is the timer, so 1 means that the timer finished first
  // and the send was cancelled.
  EXPECT_EQ(outcome, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(peer.wait_finished(0, 5000ms));
}

// A temporary file with known content, from which the tests build file regions. It has to outlive
// the calls to open(), which look the file up by its path.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp overwrites the six X characters in place, so the path has to be a writable array and
    // can be copied to the member only after the call.
    char path[] = "/tmp/quorvel-net-body-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  // A fresh descriptor of the file, owned by the caller.
  std::shared_ptr<const OwnedFd> open() const {
    // Opening the file again gives a descriptor with a read position of its own, starting at 0.
    // Two regions of one request can so be read without moving each other's position, which
    // duplicated descriptors would share.
    return OwnedFd::adopt(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  }
  int raw() const { return fd_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The same seed gives the same bytes on every run, so a failure can be repeated. Random content
// also shows up pieces that were swapped or sent twice, which a repeated character would hide.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST_F(HttpClientTest, StreamsAFileRegionInTheBody) {
  // The extra 123 bytes make the length an odd 3145851, so the last read of the file is a partial
  // one for any even buffer size.
  const std::string content = random_bytes(3 * 1024 * 1024 + 123, 1);
  TempFile file(content);
  HttpServer server([](const HttpRequest&) { return make_response(200, "{}"); });

  const std::string prefix = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  const std::string suffix = "\r\n--b--\r\n";
  Request request("POST", server.origin() + "/v1/apps");
  request.headers.add("Content-Type", "multipart/form-data; boundary=b");
  // The body is put together from four pieces, in memory and from the file by turns, and must go
  // out in the order in which they were appended.
  request.append_body(prefix);
  request.append_body(FileRegion{file.open(), 0, content.size()});
  request.append_body(suffix);
  // And a region from the middle of the file.
  request.append_body(FileRegion{file.open(), 1000, 70000});
  request.timeout = 20s;

  auto result = send(make_client(), request);
  ASSERT_TRUE(result) << result.error().text;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The last region starts at offset 1000 and is 70000 bytes long, so it covers bytes 1000 to
  // 70999, the same range that substr takes here.
  const std::string expected = prefix + content + suffix + content.substr(1000, 70000);
  // The length has to be known before anything is sent, as the sum over all pieces: 52 for the
  // prefix, 3145851 for the file, 9 for the suffix and 70000 for the second region, 3215912 in
  // all.
  EXPECT_EQ(requests[0][http::field::content_length], std::to_string(expected.size()));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(requests[0].body() == expected) << "the uploaded bytes differ";
}

TEST_F(HttpClientTest, AFileShorterThanItsRegionFailsTheSend) {
  TempFile file("only a few bytes");
  RawPeer peer({Step::read_until("\r\n\r\n"), Step::hang()});
  Request request("POST", peer.http_origin() + "/");
  // The file holds 16 bytes and the region claims 1000. The stated length can then not be met, so
  // the request has to fail instead of leaving the peer waiting for the other 984 bytes.
  request.append_body(FileRegion{file.open(), 0, 1000});
  auto result = send(make_client(), request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, HttpPhase::send);
  // The peer hangs without closing, so the error comes from the file and not from the connection,
  // and its kind says so.
  EXPECT_EQ(result.error().kind, HttpErrorKind::file);
}

TEST_F(HttpClientTest, AFileRegionToAPeerThatStopsReadingOrGoesAway) {
  // 16 MiB is meant to be more than the socket buffers on both sides take, so the send cannot
  // complete when the peer reads only the head.
  const std::string content = random_bytes(16 * 1024 * 1024, 3);
  TempFile file(content);
  struct Case {
    const char* name;
    RawPeer::Script script;
    HttpPhase phase;
  };
  const Case cases[] = {
      // The socket fills up and stays full: the deadline ends the wait for room.
      {"stops reading", {Step::read_until("\r\n\r\n"), Step::hang()}, HttpPhase::timeout},
      // Sending on must fail, not raise a signal that ends the process.
      {"goes away", {Step::read_until("\r\n\r\n"), Step::reset()}, HttpPhase::send},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.script);
    Request request("POST", peer.http_origin() + "/");
    request.append_body(FileRegion{file.open(), 0, content.size()});
    // The deadline is what ends the first case. In the second the reset comes right after the
    // head, so the send should fail long before the 500 ms are over.
    request.timeout = 500ms;
    auto result = send(make_client(), request);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().phase, c.phase) << c.name << ": " << result.error().text;
  }
}

TEST_F(HttpClientTest, CancellingTheCallerEndsAFileRegionWaitingForRoom) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string content = random_bytes(16 * 1024 * 1024, 4);
  TempFile file(content);
  // The peer never reads the body, so the send soon waits for room; no deadline ends that wait.
  RawPeer peer({Step::read_until("\r\n\r\n"), Step::hang()});
  Request request("POST", peer.http_origin() + "/");
  request.append_body(FileRegion{file.open(), 0, content.size()});
  auto outcome = io.run(
      [](std::shared_ptr<HttpClient> client, Request request) -> asio::awaitable<std::size_t> {
        // The timer starts along with the send; its 300 ms leave time for the buffers to fill, so
        // the cancellation meets a send that is waiting for room and not one still connecting.
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        auto raced =
            co_await (client->send(std::move(request)) || timer.async_wait(asio::use_awaitable));
        co_return raced.index();
      }(make_client(), std::move(request)));
  // The timer won, and both operations have ended by the time the race returns, so the wait for
  // room was really given up.
  EXPECT_EQ(outcome, 1u);
  EXPECT_TRUE(peer.wait_finished(0, 5000ms));
}

TEST_F(HttpClientTest, StreamsADownloadToASink) {
  // Longer than a parser's default body limit, with its length stated and chunked.
  const std::string content = random_bytes(9 * 1024 * 1024, 2);
  // The handler uses the content by reference. The content is declared before the server and so is
  // destroyed after it, which keeps the reference valid for as long as requests are answered.
  HttpServer server([&](const HttpRequest& request) {
    if (request.target() == "/missing") return make_response(404, "no such build");
    auto response = make_response(200, content);
    // Chunked coding replaces the Content-Length header, which is why the length seen further down
    // differs between the two paths.
    if (request.target() == "/chunked") response.chunked(true);
    return response;
  });
  auto client = make_client();
  for (const char* path : {"/build", "/chunked"}) {
    // The request is copied when it is sent, and its callbacks with it. Shared pointers make each
    // copy of a callback write to the same objects the test reads afterwards.
    auto received = std::make_shared<std::string>();
    auto length = std::make_shared<std::optional<std::string>>();
    Request request("GET", server.origin() + path);
    // Runs once the head is in and before any of the body; returning true lets the download go on.
    request.on_head = [length, received](const Response& head) {
      EXPECT_TRUE(received->empty()) << "the head is seen before the body";
      if (auto value = head.headers.get("Content-Length")) *length = std::string(*value);
      return true;
    };
    // The return value says whether to continue. The piece is only a view, so its bytes are copied
    // into the string before the coroutine returns.
    request.sink = [received](std::string_view piece) -> asio::awaitable<bool> {
      received->append(piece);
      co_return true;
    };
    auto result = send(client, request);
    ASSERT_TRUE(result) << path << ": " << result.error().text;
    EXPECT_TRUE(result->body.empty());
    EXPECT_TRUE(result->body_complete);
    EXPECT_TRUE(*received == content) << path << ": the downloaded bytes differ";
    // For /build the header must read "9437184", which is 9 * 1024 * 1024; for /chunked it must be
    // missing, not empty.
    EXPECT_EQ(*length, std::string(path) == "/build"
                           ? std::optional<std::string>(std::to_string(content.size()))
                           : std::nullopt);
  }

  // The head check may refuse the answer before any of its body reaches the sink.
  auto sunk = std::make_shared<bool>(false);
  Request refused("GET", server.origin() + "/build");
  refused.on_head = [](const Response&) { return false; };
  refused.sink = [sunk](std::string_view) -> asio::awaitable<bool> {
    *sunk = true;
    co_return true;
  };
  auto refusal = send(client, refused);
  // Turning the answer down in on_head is no error: the result holds the answer, and body_complete
  // is false because its body was not read.
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->body_complete);
  EXPECT_FALSE(*sunk);

  // A refusal's body is read into memory, not into the sink.
  auto touched = std::make_shared<bool>(false);
  Request missing("GET", server.origin() + "/missing");
  missing.sink = [touched](std::string_view) -> asio::awaitable<bool> {
    *touched = true;
    co_return true;
  };
  auto result = send(client, missing);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->body, "no such build");
  EXPECT_FALSE(*touched);

  // A sink may stop the download.
  auto pieces = std::make_shared<int>(0);
  Request stopped("GET", server.origin() + "/build");
  stopped.sink = [pieces](std::string_view) -> asio::awaitable<bool> {
    ++*pieces;
    co_return false;
  };
  result = send(client, stopped);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->body_complete);
  // The answer is 9 MiB long, yet the sink is called exactly once: after the first false no
  // further piece may be delivered.
  EXPECT_EQ(*pieces, 1);
}

TEST_F(HttpClientTest, SendsOnlyTheHeadersItShould) {
  // A script given as a function is made anew for each connection. One is needed here because the
  // two clients below connect separately.
  RawPeer peer([](std::size_t) { return answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); });
  ASSERT_TRUE(get(make_client(), peer.http_origin() + "/a?b=c"));
  const std::string plain = peer.received(0);
  // Checking the start of the text and not just its parts fixes the order as well: the request
  // line, then Host as the first header, with the query kept in the target.
  EXPECT_TRUE(plain.starts_with("GET /a?b=c HTTP/1.1\r\nHost: " + peer.authority() + "\r\n"))
      << plain;
  EXPECT_EQ(plain.find("User-Agent"), std::string::npos) << plain;
  EXPECT_NE(plain.find("Connection: close\r\n"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Content-Length"), std::string::npos) << plain;

  ClientSettings settings;
  settings.user_agent = "Quorvel-Desktop/1.2.3";
  Request post("POST", peer.http_origin() + "/launch");
  // The caller states the zero length here, since a request without a body is sent without this
  // header, as the GET above shows.
  post.headers.add("Content-Length", "0");
  post.headers.add("Authorization", "Bearer t");
  ASSERT_TRUE(send(make_client(settings), post));
  // The first connection was sent with "Connection: close" and belonged to another client, so the
  // second request is found under index 1.
  const std::string with_agent = peer.received(1);
  EXPECT_NE(with_agent.find("User-Agent: Quorvel-Desktop/1.2.3\r\n"), std::string::npos);
  EXPECT_NE(with_agent.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_NE(with_agent.find("Authorization: Bearer t\r\n"), std::string::npos);
}

// ---------------------------------------------------------------- redirects

ClientSettings following(unsigned count = kMaxRedirects) {
  ClientSettings settings;
  settings.follow_redirects = count;
  return settings;
}

TEST_F(HttpClientTest, FollowsRedirectsAndDropsAuthorizationAcrossOrigins) {
  // The two servers differ only in their port, and that is enough to make them different origins.
  // The target is declared first because the other server's handler refers to it.
  HttpServer target(
      [](const HttpRequest& r) { return make_response(200, std::string(r.target())); });
  HttpServer origin([&](const HttpRequest& r) {
    if (r.target() == "/same") return make_response(302, "", {{"Location", "/landed"}});
    if (r.target() == "/landed") return make_response(200, "same origin");
    return make_response(301, "", {{"Location", target.origin() + "/elsewhere"}});
  });
  auto client = make_client(following());

  // The path /away is answered with a 301 to the other server, so this request crosses origins on
  // its only hop.
  Request request("GET", origin.origin() + "/away");
  request.headers.add("Authorization", "Bearer secret");
  request.headers.add("Cookie", "a=b");
  request.headers.add("X-Kept", "yes");
  auto result = send(client, request);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "/elsewhere");
  // The result names the address that finally answered, not the one first asked for.
  EXPECT_EQ(result->url, target.origin() + "/elsewhere");
  auto seen = target.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].count(http::field::authorization), 0u);
  EXPECT_EQ(seen[0].count(http::field::cookie), 0u);
  // Only the credentials are dropped on the way to another origin; an ordinary header still goes
  // along.
  EXPECT_EQ(seen[0]["X-Kept"], "yes");

  // The send worked on a copy, so the request still has its Authorization header although the
  // first run dropped it on the way.
  request.url = origin.origin() + "/same";
  result = send(client, request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "same origin");
  seen = origin.requests();
  // The origin has by now seen /away, /same and /landed, so the last entry is the request that
  // followed the redirect within the same origin.
  EXPECT_EQ(seen.back().target(), "/landed");
  EXPECT_EQ(seen.back()[http::field::authorization], "Bearer secret");
}

TEST_F(HttpClientTest, RedirectsAreNotFollowedWhenOff) {
  HttpServer server([](const HttpRequest&) {
    return make_response(302, "moved", {{"Location", "/elsewhere"}});
  });
  auto result = get(make_client(), server.origin() + "/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 302);
  // The 302 is an ordinary result with its headers in place, so the caller can follow it by
  // itself. The lower-case name also shows that header look-ups ignore case.
  EXPECT_EQ(result->headers.get("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, RedirectsAreLimited) {
  HttpServer server([](const HttpRequest&) {
    return make_response(307, "", {{"Location", "/again"}});
  });
  auto result = get(make_client(following()), server.origin() + "/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::redirect);
  EXPECT_FALSE(result.error().broke_after_connect());
  // The limit counts the redirects followed, and the first request comes on top. With the limit of
  // 2 used below, the server sees / once and /again twice, three requests in all.
  EXPECT_EQ(server.requests().size(), kMaxRedirects + 1);

  HttpServer few([](const HttpRequest&) {
    return make_response(302, "", {{"Location", "/again"}});
  });
  result = get(make_client(following(2)), few.origin() + "/");
  ASSERT_FALSE(result);
  EXPECT_EQ(few.requests().size(), 3u);
}

TEST_F(HttpClientTest, RedirectsChangeTheMethodByStatus) {
  HttpServer server([](const HttpRequest& r) {
    // In "/to/303" the prefix is four characters long, so substr(4) leaves "303", the status to
    // answer with.
    if (r.target().starts_with("/to/")) {
      return make_response(std::stoi(std::string(r.target().substr(4))), "",
                           {{"Location", "/landed"}});
    }
    // The answer repeats the method and the body that arrived. "GET " with nothing after the space
    // therefore shows that the payload was dropped together with the method.
    return make_response(200, std::string(r.method_string()) + " " + r.body());
  });
  struct Case {
    const char* method;
    int status;
    std::string expected;
  };
  // The table holds the rule: a 303 turns both POST and PUT into GET; a 301 or 302 does so for
  // POST, while a PUT stays a PUT on 302; 307 and 308 repeat the method and the body unchanged.
  const Case cases[] = {
      {"POST", 303, "GET "},         {"POST", 302, "GET "},       {"POST", 301, "GET "},
      {"PUT", 303, "GET "},          {"PUT", 302, "PUT payload"}, {"POST", 307, "POST payload"},
      {"POST", 308, "POST payload"},
  };
  auto client = make_client(following());
  for (const auto& c : cases) {
    Request request(c.method, server.origin() + "/to/" + std::to_string(c.status));
    request.set_body("payload");
    request.headers.add("Content-Type", "text/plain");
    auto result = send(client, request);
    ASSERT_TRUE(result) << c.method << " " << c.status;
    EXPECT_EQ(result->body, c.expected) << c.method << " " << c.status;
  }

  // A streamed body cannot be sent again: the 307 is the answer.
  TempFile file("file body");
  // The client does follow redirects, and the same 307 was followed above for a body held in
  // memory, so the file region alone makes the difference. The caller gets the 307 as a result and
  // not as an error.
  Request streamed("POST", server.origin() + "/to/307");
  streamed.append_body(FileRegion{file.open(), 0, 9});
  auto result = send(client, streamed);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 307);
}

// ---------------------------------------------------------------- TLS

TEST_F(HttpClientTest, VerifiesTheServerCertificate) {
  // Two authorities keep the two checks apart: one server has a trusted certificate for the wrong
  // name, another the right names from an authority the client does not know.
  TestPki pki;
  HttpServer good([](const HttpRequest&) { return make_response(200, "secure"); },
                  server_tls(pki.issue("DNS:localhost,IP:127.0.0.1")));
  HttpServer wrong_name([](const HttpRequest&) { return make_response(200, "nope"); },
                        server_tls(pki.issue("DNS:elsewhere.test")));
  TestPki other;
  HttpServer untrusted([](const HttpRequest&) { return make_response(200, "nope"); },
                       server_tls(other.issue("DNS:localhost,IP:127.0.0.1")));

  ClientSettings settings;
  settings.extra_ca_file = pki.ca_file();
  auto client = make_client(settings);
  // The certificate lists both the address and the name, and each has to match by its own kind of
  // entry.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto result = get(client, good.origin(host) + "/");
    ASSERT_TRUE(result) << host << ": " << result.error().text;
    EXPECT_EQ(result->body, "secure");
  }

  struct Case {
    const char* name;
    std::string url;
    // The client is part of the case because the last one uses a client without the extra
    // authority, against the very server that was accepted above.
    std::shared_ptr<HttpClient> client;
  };
  const Case refused[] = {
      {"wrong host name", wrong_name.origin("127.0.0.1") + "/", client},
      {"wrong host name by name", wrong_name.origin("localhost") + "/", client},
      {"untrusted authority", untrusted.origin() + "/", client},
      {"system store only", good.origin() + "/", make_client()},
  };
  for (const auto& c : refused) {
    auto result = get(c.client, c.url);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().phase, HttpPhase::connect) << c.name;
    EXPECT_EQ(result.error().kind, HttpErrorKind::tls) << c.name << ": " << result.error().text;
    // The kind alone would also fit a handshake that failed for another reason; the text shows
    // that the certificate was refused.
    EXPECT_NE(result.error().text.find("certificate verify failed"), std::string::npos)
        << result.error().text;
  }

  // A context of the caller's own (a built-in root list, say) replaces the default one.
  auto own = std::make_shared<ssl::context>(ssl::context::tls_client);
  own->add_certificate_authority(asio::buffer(pki.ca_pem()));
  ClientSettings with_context;
  with_context.ssl_context = own;
  auto result = get(make_client(with_context), good.origin() + "/");
  ASSERT_TRUE(result) << result.error().text;
  // A context from the caller changes which authorities count, but the host name must still be
  // checked.
  result = get(make_client(with_context), wrong_name.origin() + "/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::tls);
}

// Without an extra authority the system store is loaded at the first TLS connection, on the
// blocking pool, not when the client is made (the store is pointed at the test authority only
// afterwards). Connections that start together wait for that one load and all use it: the
// trusted server answers and the untrusted one is refused for its certificate, in the first
// round and once the store is loaded.
TEST_F(HttpClientTest, FirstTlsConnectionsShareOneLoadOfTheSystemStore) {
  TestPki pki;
  TestPki other;
  HttpServer trusted([](const HttpRequest&) { return make_response(200, "secure"); },
                     server_tls(pki.issue("DNS:localhost,IP:127.0.0.1")));
  HttpServer untrusted([](const HttpRequest&) { return make_response(200, "nope"); },
                       server_tls(other.issue("DNS:localhost,IP:127.0.0.1")));
  auto client = make_client();
  // OpenSSL reads this variable when it loads its default certificate locations. Setting it after
  // the client was made means that the trusted server can only be accepted if the load happens
  // later.
  EnvOverride store({{"SSL_CERT_FILE", pki.ca_file().string()}});
  // A new host name each round, so the second round opens new connections too.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    constexpr int kEach = 4;
    std::vector<std::future<Result>> good, bad;
    for (int i = 0; i < kEach; ++i) {
      // Nothing is waited for inside this loop, so the four good and four bad connections of a
      // round start together and, in the first round, meet a store that is not loaded yet.
      good.push_back(asio::co_spawn(
          io.strand(), client->send(Request("GET", trusted.origin(host) + "/")), asio::use_future));
      bad.push_back(asio::co_spawn(io.strand(),
                                   client->send(Request("GET", untrusted.origin(host) + "/")),
                                   asio::use_future));
    }
    for (auto& f : good) {
      auto result = f.get();
      ASSERT_TRUE(result) << host << ": " << result.error().text;
      EXPECT_EQ(result->body, "secure");
    }
    for (auto& f : bad) {
      auto result = f.get();
      ASSERT_FALSE(result) << host;
      EXPECT_EQ(result.error().phase, HttpPhase::connect) << host;
      EXPECT_EQ(result.error().kind, HttpErrorKind::tls) << host;
      // A connection that went ahead without the loaded store would refuse the trusted server as
      // well; this side checks the reverse, that no connection skips verification.
      EXPECT_NE(result.error().text.find("certificate verify failed"), std::string::npos)
          << result.error().text;
    }
  }
}

TEST_F(HttpClientTest, NeverFollowsARedirectFromHttpsToHttp) {
  TestPki pki;
  HttpServer plain([](const HttpRequest&) { return make_response(200, "downgraded"); });
  HttpServer secure(
      [&](const HttpRequest&) {
        return make_response(302, "", {{"Location", plain.origin() + "/"}});
      },
      server_tls(pki.issue("IP:127.0.0.1")));
  ClientSettings settings = following();
  // With the authority trusted, the handshake succeeds and the failure can only come from the
  // redirect itself.
  settings.extra_ca_file = pki.ca_file();
  auto result = get(make_client(settings), secure.origin() + "/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::redirect);
  // The error must come before the plain server is contacted, since even a request whose answer is
  // thrown away would have gone out unencrypted.
  EXPECT_EQ(plain.requests().size(), 0u);
}

// ---------------------------------------------------------------- proxies

TEST_F(HttpClientTest, AClientWithoutProxyNeverTouchesTheEnvironmentsProxy) {
  RawPeer trap(answer("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ntrap"));
  const std::string proxy = trap.http_origin();
  EnvOverride env{{"http_proxy", proxy},      {"HTTP_PROXY", proxy},     {"https_proxy", proxy},
                  {"HTTPS_PROXY", proxy},     {"ALL_PROXY", proxy},      {"all_proxy", proxy},
                  {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  RawPeer origin(answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin"));
  auto result = get(make_client(ClientSettings{}), origin.http_origin() + "/");
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->body, "origin");
  EXPECT_EQ(trap.connection_count(), 0u);
}

TEST_F(HttpClientTest, AProxiedClientGoesThroughTheEnvironmentsProxy) {
  // The proxy gives the same 403 to both kinds of request. It reads up to the blank line, which is
  // all that a GET or a CONNECT consists of here.
  RawPeer trap([](std::size_t) {
    return RawPeer::Script{
        Step::read_until("\r\n\r\n"),
        Step::write("HTTP/1.1 403 Forbidden\r\nContent-Length: 7\r\n\r\nproxied"), Step::close()};
  });
  RawPeer origin(
      [](std::size_t) { return answer("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\norigin"); });
  // The two proxies are written differently on purpose: http_proxy as a full URL, HTTPS_PROXY as a
  // bare host and port. Both forms have to work.
  EnvOverride env{{"http_proxy", trap.http_origin()}, {"HTTP_PROXY", std::nullopt},
                  {"https_proxy", std::nullopt},      {"HTTPS_PROXY", trap.authority()},
                  {"no_proxy", std::nullopt},         {"NO_PROXY", std::nullopt}};
  ClientSettings settings;
  settings.use_environment_proxy = true;
  auto client = make_client(settings);

  // Plain http: the absolute-form request goes to the proxy.
  auto result = get(client, origin.http_origin() + "/path?q=1");
  ASSERT_TRUE(result) << result.error().text;
  // For plain http the proxy's 403 is simply the answer to the request, so the call succeeds and
  // returns the proxy's body.
  EXPECT_EQ(result->body, "proxied");
  ASSERT_EQ(trap.connection_count(), 1u);
  EXPECT_TRUE(
      trap.received(0).starts_with("GET " + origin.http_origin() + "/path?q=1 HTTP/1.1\r\n"))
      << trap.received(0);

  // https: a CONNECT tunnel is asked for; the refusal fails the connect phase.
  result = get(client, "https://127.0.0.1:1/secret");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().phase, HttpPhase::connect);
  EXPECT_EQ(result.error().kind, HttpErrorKind::proxy);
  ASSERT_EQ(trap.connection_count(), 2u);
  EXPECT_TRUE(trap.received(1).starts_with("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"))
      << trap.received(1);
  // The proxy learns the host and port it is to connect to, but the path belongs inside the tunnel
  // and must not show up in the CONNECT.
  EXPECT_EQ(trap.received(1).find("secret"), std::string::npos);

  // no_proxy sends it straight to the origin.
  {
    EnvOverride bypass{{"NO_PROXY", "localhost, 127.0.0.0/8"}};
    result = get(client, origin.http_origin() + "/");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->body, "origin");
    EXPECT_EQ(trap.connection_count(), 2u);
  }
}

TEST_F(HttpClientTest, AProxyTunnelCarriesTls) {
  TestPki pki;
  HttpServer secure([](const HttpRequest&) { return make_response(200, "tunnelled"); },
                    server_tls(pki.issue("IP:127.0.0.1")));
  // A proxy that forwards bytes both ways once it accepted the CONNECT.
  auto tunnel_ok = std::make_shared<std::atomic<bool>>(false);
  asio::io_context proxy_io;
  // Port 0 picks a free port. The acceptor is listening before the thread starts, so a client that
  // connects early waits in the backlog and is not refused.
  asio::ip::tcp::acceptor acceptor(proxy_io, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread proxy_thread([&] {
    asio::ip::tcp::socket client(proxy_io);
    acceptor.accept(client);
    asio::streambuf head;
    asio::read_until(client, head, "\r\n\r\n");
    std::string line(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    *tunnel_ok = line.starts_with("CONNECT 127.0.0.1:" + std::to_string(secure.port()) + " ");
    asio::ip::tcp::socket upstream(proxy_io);
    // The proxy connects onward before it answers 200, so the bytes the client sends after that
    // already have somewhere to go.
    upstream.connect({asio::ip::make_address("127.0.0.1"), secure.port()});
    asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
    // The calls block, so each direction needs a thread of its own; in a single loop, a read
    // waiting on one side would stop the bytes coming from the other.
    std::thread back([&] {
      char buf[4096];
      boost::system::error_code ec;
      for (;;) {
        auto n = upstream.read_some(asio::buffer(buf), ec);
        if (ec) break;
        asio::write(client, asio::buffer(buf, n), ec);
        if (ec) break;
      }
      // Only the sending half is closed, which passes the end of the stream on while the opposite
      // direction can still finish.
      client.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    });
    char buf[4096];
    boost::system::error_code ec;
    for (;;) {
      auto n = client.read_some(asio::buffer(buf), ec);
      if (ec) break;
      asio::write(upstream, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    upstream.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // The helper thread uses both sockets, which are locals of this function, so it has to end
    // before they are destroyed.
    back.join();
  });
  {
    const std::string proxy =
        "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    EnvOverride env{{"https_proxy", proxy}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
    ClientSettings settings;
    settings.use_environment_proxy = true;
    settings.extra_ca_file = pki.ca_file();
    // The client exists only for this statement. Its connection ends with it, which lets the
    // proxy's loops run out and the join below return.
    auto result = get(make_client(settings), secure.origin() + "/");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->body, "tunnelled");
  }
  proxy_thread.join();
  EXPECT_TRUE(*tunnel_ok);
}

// ---------------------------------------------------------------- kept connections

ClientSettings keeping(Duration idle) {
  ClientSettings settings;
  settings.keep_alive_idle = idle;
  return settings;
}

// The stated length lets the client see the end of the answer without a close, and without that a
// connection could not be used again.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST_F(HttpClientTest, KeptConnectionsAreReusedAndClosedWhenIdle) {
  RawPeer peer([](std::size_t) {
    // One connection serves two requests and then hangs, so the peer does not end it and the close
    // seen below is the client's.
    return RawPeer::Script{Step::read_request(), Step::write(kOk), Step::read_request(),
                           Step::write(kOk), Step::hang()};
  });
  auto client = make_client(keeping(400ms));
  ASSERT_TRUE(get(client, peer.http_origin() + "/1"));
  ASSERT_TRUE(get(client, peer.http_origin() + "/2"));
  EXPECT_EQ(peer.connection_count(), 1u);
  EXPECT_EQ(peer.received(0).find("Connection: close"), std::string::npos);
  // Right after the second answer the connection must still be open; without this check, a client
  // that closed at once would pass the wait that follows.
  EXPECT_FALSE(peer.finished(0));
  // Idle longer than allowed: the client closes it.
  EXPECT_TRUE(peer.wait_finished(0, 5000ms));
  ASSERT_TRUE(get(client, peer.http_origin() + "/3"));
  EXPECT_EQ(peer.connection_count(), 2u);
}

TEST_F(HttpClientTest, AConnectionClosedByTheServerIsNotReused) {
  RawPeer peer([](std::size_t) {
    return RawPeer::Script{Step::read_request(), Step::write(kOk), Step::close()};
  });
  // The idle limit is far longer than the 200 ms pause, so the client's own timer cannot be the
  // reason for dropping the connection.
  auto client = make_client(keeping(10s));
  ASSERT_TRUE(get(client, peer.http_origin() + "/1"));
  // Let the server's FIN arrive.
  std::this_thread::sleep_for(200ms);
  auto result = get(client, peer.http_origin() + "/2");
  ASSERT_TRUE(result) << result.error().text;
  // The second request succeeds on a new connection, so the close was noticed before the request
  // was written to the old one.
  EXPECT_EQ(peer.connection_count(), 2u);
}

TEST_F(HttpClientTest, AReusedConnectionThatBreaksSaysSo) {
  // The second request arrives on the kept connection, which then closes unanswered.
  RawPeer peer([](std::size_t) {
    return RawPeer::Script{Step::read_request(), Step::write(kOk), Step::read_request(),
                           Step::close()};
  });
  auto client = make_client(keeping(10s));
  ASSERT_TRUE(get(client, peer.http_origin() + "/1"));
  auto result = get(client, peer.http_origin() + "/2");
  ASSERT_FALSE(result);
  // The flag lets a caller tell a kept connection that broke from a new one that did. The client
  // reports the error and does not quietly send the request again.
  EXPECT_TRUE(result.error().reused_connection);
  EXPECT_EQ(result.error().phase, HttpPhase::read);
  EXPECT_TRUE(result.error().broke_after_connect());
}

// Forty coroutines send five requests each through one client. The server answers with the path it
// was asked for, so an answer that reached the wrong coroutine shows up as a different body.
TEST_F(HttpClientTest, ManyCoroutinesShareOneClient) {
  HttpServer server(
      [](const HttpRequest& r) { return make_response(200, std::string(r.target())); });
  auto client = make_client(keeping(5s));
  auto failures =
      io.run([](std::shared_ptr<HttpClient> client, std::string origin) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<bool>> results;
        for (int i = 0; i < 40; ++i) {
          results.push_back(asio::co_spawn(
              ex,
              [](std::shared_ptr<HttpClient> client, std::string url) -> asio::awaitable<bool> {
                for (int round = 0; round < 5; ++round) {
                  auto r = co_await client->send(Request("GET", url));
                  if (!r || r->body != url.substr(url.find('/', 8))) co_return false;
                }
                co_return true;
              }(client, origin + "/n" + std::to_string(i)),
              asio::use_future));
        }
        int failed = 0;
        for (auto& r : results) {
          asio::steady_timer pause(ex);
          // This coroutine runs on the same I/O threads as the ones it waits for. Calling get() on
          // an unfinished future would block such a thread, so the future is polled without
          // waiting and the coroutine sleeps 5 ms between looks.
          while (r.wait_for(0s) != std::future_status::ready) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
          }
          failed += r.get() ? 0 : 1;
        }
        co_return failed;
      }(client, server.origin()));
  EXPECT_EQ(failures, 0);
  // Each coroutine has at most one request under way, so no more than 40 connections are ever
  // needed at once; more would mean that kept ones were not used again over the 200 requests.
  EXPECT_LE(server.connections(), 40u);
}

}  // namespace
}  // namespace quorvel::platform::net
