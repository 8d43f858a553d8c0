// The fake Vantle checked with plain Beast clients, so that the tests of our own client can trust
// what it records and how it misbehaves on purpose.
#include "fake_vantle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "digest.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client connection to the fake.
struct Conn {
  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ioc;
  tcp::socket sock{ioc};
  // Kept between reads, since http::read may take in bytes beyond the response it returns.
  beast::flat_buffer buf;

  explicit Conn(const FakeVantle& fake) {
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fake.port()));
    sock.set_option(tcp::no_delay(true));
  }
  void send(std::string_view raw) { asio::write(sock, asio::buffer(raw)); }
  http::response<http::string_body> read() {
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    return res;
  }
  // Reads until the peer ends the connection; the error says how (eof, reset).
  beast::error_code read_to_end(std::string& got) {
    beast::error_code ec;
    // Starts with what an earlier read() left in the buffer, as those bytes will not come from the
    // socket again.
    got.assign(static_cast<const char*>(buf.data().data()), buf.size());
    char tmp[4096];
    for (;;) {
      std::size_t n = sock.read_some(asio::buffer(tmp), ec);
      // Appended before the error is looked at; the loop ends only on an error, so the returned
      // code is always set.
      got.append(tmp, n);
      if (ec) return ec;
    }
  }
};

// Opens a new connection for each request and closes it on return, so every call adds one to the
// fake's connection count.
http::response<http::string_body> roundtrip(const FakeVantle& fake, std::string_view raw) {
  Conn c(fake);
  c.send(raw);
  return c.read();
}

TEST(FakeVantle, RecordsRequestsAsSentAndAnswersInfo) {
  FakeVantle fake;
  EXPECT_EQ(fake.address_text(), "127.0.0.1:" + std::to_string(fake.port()));
  // The escapes mix upper and lower case and one header name comes twice in different case, so any
  // normalising by the fake would show in the checks below.
  auto res = roundtrip(fake,
                       "GET /vantle/info?x=%2E%2e HTTP/1.1\r\nHost: h\r\nX-Mixed-CASE: a\r\n"
                       "x-mixed-case: b\r\n\r\n");
  EXPECT_EQ(res.result_int(), 200);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(res.body(),
            R"({"capabilities":["apps","logs","install"],"model":"VT-100","name":"Test Vantle",)"
            R"("os":"VantleOS 3"})");
  ASSERT_TRUE(fake.wait_for_requests(1));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/vantle/info?x=%2E%2e");
  EXPECT_EQ(reqs[0].path, "/vantle/info");
  // Only query() decodes: "%2E%2e" becomes "..", while target above keeps the escapes as they were
  // sent.
  EXPECT_EQ(reqs[0].query("x"), "..");
  Headers want{{"Host", "h"}, {"X-Mixed-CASE", "a"}, {"x-mixed-case", "b"}};
  EXPECT_EQ(reqs[0].headers, want);
  EXPECT_EQ(fake.connection_count(), 1u);

  // Fields without a value are left out of the JSON altogether, but an empty capability list still
  // appears as [].
  fake.set_info(FakeVantleInfo{{}, std::nullopt, "Den", std::nullopt});
  EXPECT_EQ(roundtrip(fake, "GET /vantle/info HTTP/1.1\r\n\r\n").body(),
            R"({"capabilities":[],"name":"Den"})");
}

TEST(FakeVantle, AppRoutesWantAnAcceptedBearerToken) {
  FakeVantle fake;
  fake.set_apps({FakeVantleApp{"a1", "Game", "com.example.game", "apk", "1.0", 3, true}});
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
  };
  const std::string auth = "Authorization: Bearer test-token\r\n";
  // A missing token and a wrong one get the same 401, while an unknown path gets 404 even without
  // a token. Launching "a%20b" or deleting "%2E%2E" succeeds although only a1 is installed, so
  // these routes do not depend on the app list.
  const std::vector<Case> cases = {
      {"GET /v1/apps HTTP/1.1\r\n\r\n", 401,
       R"({"error":"unauthorized","message":"token revoked"})"},
      {"GET /v1/apps HTTP/1.1\r\nAuthorization: Bearer nope\r\n\r\n", 401,
       R"({"error":"unauthorized","message":"token revoked"})"},
      {"GET /v1/apps HTTP/1.1\r\n" + auth + "\r\n", 200,
       R"([{"id":"a1","name":"Game","packageName":"com.example.game","kind":"apk",)"
       R"("versionName":"1.0","versionCode":3,"running":true}])"},
      {"POST /v1/apps/a%20b/launch HTTP/1.1\r\n" + auth + "Content-Length: 0\r\n\r\n", 200,
       R"({"ok":true})"},
      {"POST /v1/apps/a1/stop HTTP/1.1\r\n" + auth + "Content-Length: 0\r\n\r\n", 200,
       R"({"ok":true})"},
      {"DELETE /v1/apps/%2E%2E HTTP/1.1\r\n" + auth + "\r\n", 200, R"({"ok":true})"},
      {"DELETE /v1/apps/a1 HTTP/1.1\r\n\r\n", 401,
       R"({"error":"unauthorized","message":"token revoked"})"},
      {"GET /nowhere HTTP/1.1\r\n\r\n", 404,
       R"({"error":"not_found","message":"no such endpoint"})"},
  };
  for (const auto& c : cases) {
    auto res = roundtrip(fake, c.request);
    EXPECT_EQ(res.result_int(), c.status) << c.request;
    EXPECT_EQ(res.body(), c.body) << c.request;
  }
  ASSERT_TRUE(fake.wait_for_requests(cases.size()));
  // Looked up by the escaped path: had the fake decoded or resolved "%2E%2E", this would find
  // nothing.
  EXPECT_TRUE(fake.last_request("DELETE", "/v1/apps/%2E%2E").has_value());
  EXPECT_TRUE(fake.last_request("POST", "/v1/apps/a%20b/launch").has_value());
}

TEST(FakeVantle, PairingAddsTheNewTokenAndFollowsTheWindow) {
  FakeVantle fake;
  fake.set_pairing_code("123456");
  auto pair = [&](std::string_view code) {
    // The body is built first so that Content-Length can be taken from its real size.
    std::string body = R"({"clientId":"c","code":")" + std::string(code) + R"(","label":"Q"})";
    return roundtrip(fake,
                     "POST /v1/pair HTTP/1.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  EXPECT_EQ(pair("000000").result_int(), 403);
  auto ok = pair("123456");
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ok.body(), R"({"token":"paired-token","id":1})");
  // The token handed out by pairing has to work at once on a route that wants one, without a call
  // to add_token.
  EXPECT_EQ(roundtrip(fake, "GET /v1/apps HTTP/1.1\r\nAuthorization: Bearer paired-token\r\n\r\n")
                .result_int(),
            200);
  ASSERT_TRUE(fake.wait_for_requests(3));
  // Index 1 is the second request, the accepted pairing; index 0 is the one with the wrong code.
  EXPECT_EQ(fake.requests()[1].body, R"({"clientId":"c","code":"123456","label":"Q"})");

  // Closing the window changes the answer of the request route to 409, a different refusal from
  // the 403 for a wrong code.
  fake.set_pairing_window_open(false);
  auto closed = roundtrip(fake, "POST /v1/pair/request HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(closed.result_int(), 409);
  EXPECT_EQ(closed.body(), R"({"error":"not_pairing","message":"the pairing window is not open"})");
}

// A body that holds near-misses of the delimiter and is big enough to span many reads.
std::string tricky_content(std::size_t size, std::string_view boundary) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  // The delimiter without its last character: for "XyZ-boundary-123" it is CR LF and
  // "--XyZ-boundary-12", which a parser must take for content after matching all but one byte.
  std::string miss = "\r\n--" + std::string(boundary.substr(0, boundary.size() - 1));
  // The step is 5 bytes short of 256 KiB, so the near-misses drift against power-of-two buffer
  // edges. For the upload below, 3145745 bytes long, this places 12 of them, at 1000, 263139 and
  // so on.
  for (std::size_t at = 1000; at + miss.size() < size; at += 262139)
    s.replace(at, miss.size(), miss);
  return s;
}

TEST(FakeVantle, MultipartUploadIsHashedWhileStreaming) {
  FakeVantle fake;
  const std::string boundary = "XyZ-boundary-123";
  const std::string content = tricky_content(3 * 1024 * 1024 + 17, boundary);
  // The preamble before the first delimiter belongs to no part, so exactly one part must come out.
  // The header below quotes the boundary, and the recorded one must be without quotes.
  std::string body =
      "preamble\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"game 1.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n" +
      content + "\r\n--" + boundary + "--\r\n";
  Conn c(fake);
  c.send(
      "POST /v1/apps HTTP/1.1\r\nAuthorization: Bearer test-token\r\n"
      "Content-Type: multipart/form-data; boundary=\"" +
      boundary + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // Uneven writes so the delimiter can fall across reads.
  for (std::size_t at = 0; at < body.size();) {
    // 65521 is 15 bytes short of 64 KiB; the last piece is whatever remains.
    std::size_t n = std::min<std::size_t>(body.size() - at, 65521);
    c.send(std::string_view(body).substr(at, n));
    at += n;
  }
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 200);
  ASSERT_TRUE(fake.wait_for_upload());
  auto up = fake.last_upload();
  ASSERT_TRUE(up.has_value());
  EXPECT_TRUE(up->complete) << up->error;
  EXPECT_EQ(up->boundary, boundary);
  // Counts the whole multipart body, with preamble, part headers and delimiters, whereas the
  // part's size further down counts the file's bytes alone.
  EXPECT_EQ(up->body_size, body.size());
  ASSERT_EQ(up->parts.size(), 1u);
  EXPECT_EQ(up->parts[0].name, "file");
  EXPECT_EQ(up->parts[0].file_name, "game 1.zip");
  EXPECT_EQ(up->parts[0].content_type, "application/zip");
  EXPECT_EQ(up->parts[0].size, content.size());
  EXPECT_EQ(up->parts[0].sha256, sha256_hex(content));
  EXPECT_NE(res.body().find(sha256_hex(content)), std::string::npos);

  auto rec = fake.last_request("POST", "/v1/apps");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->body_size, body.size());
  // The recorded text stops at the cap although body_size counts everything, so a large upload
  // must be checked by its hash and not by the recorded body.
  EXPECT_EQ(rec->body.size(), RecordedRequest::kBodyCap);
  EXPECT_TRUE(rec->body_complete);
}

TEST(FakeVantle, ScriptedMisbehaviour) {
  FakeVantle fake;
  const std::string get = "GET /vantle/info HTTP/1.1\r\n\r\n";

  fake.script_once("GET", "/vantle/info", ScriptedAnswer::respond(302, "", {{"Location", "/x"}}));
  auto moved = roundtrip(fake, get);
  EXPECT_EQ(moved.result_int(), 302);
  EXPECT_EQ(moved[http::field::location], "/x");
  EXPECT_EQ(roundtrip(fake, get).result_int(), 200) << "a one-shot answer is used once";

  {
    // Announces all 10 bytes but sends 4, so the client sees "Content-Length: 10", then "0123",
    // then an orderly end of the connection.
    fake.script_once("GET", "/vantle/info", ScriptedAnswer::mid_body_close(200, "0123456789", 4));
    Conn c(fake);
    c.send(get);
    std::string got;
    EXPECT_EQ(c.read_to_end(got), asio::error::eof);
    EXPECT_NE(got.find("Content-Length: 10\r\n"), std::string::npos);
    EXPECT_TRUE(got.ends_with("\r\n\r\n0123"));
  }
  {
    // A reset shows up as connection_reset, while the plain close in the next block shows up as
    // eof; the two must stay distinct for clients that treat them differently.
    fake.script_once("GET", "/vantle/info", ScriptedAnswer::reset());
    Conn c(fake);
    c.send(get);
    std::string got;
    EXPECT_EQ(c.read_to_end(got), asio::error::connection_reset);
    EXPECT_TRUE(got.empty());
  }
  {
    fake.script_once("GET", "/vantle/info", ScriptedAnswer::close_no_answer());
    Conn c(fake);
    c.send(get);
    std::string got;
    EXPECT_EQ(c.read_to_end(got), asio::error::eof);
    EXPECT_TRUE(got.empty());
  }
  {
    // The pattern covers every path under /v1/, and the scripted 500 arrives though the request
    // has no token, so a script takes effect before the token check. The spaces around the body
    // must survive.
    fake.script("GET", "/v1/*", ScriptedAnswer::respond(500, " oops ").after(50ms));
    // Taken before connecting, so the measured time includes the whole 50 ms delay and can only be
    // longer.
    auto start = std::chrono::steady_clock::now();
    auto res = roundtrip(fake, "GET /v1/apps/x HTTP/1.1\r\n\r\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res.body(), " oops ");
  }
  {
    fake.script("GET", "/vantle/info", ScriptedAnswer::stall());
    Conn c(fake);
    c.send(get);
    // A blocking read would hang for good on a stalled route; in this mode it returns would_block
    // when nothing has come. The pause below gives a wrongly sent answer time to arrive.
    c.sock.non_blocking(true);
    char b;
    beast::error_code ec;
    std::this_thread::sleep_for(100ms);
    c.sock.read_some(asio::buffer(&b, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block) << "a stalled route says nothing";
  }
}

TEST(FakeVantle, StopsWithClientsStillConnected) {
  // Held by pointer so the test can destroy the fake while its clients are still alive. Four
  // connections are left in different states: answer stalled, nothing sent, request never read,
  // and body never read.
  auto fake = std::make_unique<FakeVantle>();
  fake->script("GET", "/vantle/info", ScriptedAnswer::stall());
  Conn stalled(*fake);
  stalled.send("GET /vantle/info HTTP/1.1\r\n\r\n");
  Conn idle(*fake);
  ASSERT_TRUE(fake->wait_for_requests(1));
  fake->set_accept_only(true);
  Conn unread(*fake);
  unread.send("GET /vantle/info HTTP/1.1\r\n\r\n");
  // Waits up to about five seconds for the third accept. A connect can succeed before the server
  // accepts it, so leaving accept-only mode too early could let this connection be read after all.
  for (int i = 0; i < 5000 && fake->connection_count() < 3; ++i) std::this_thread::sleep_for(1ms);
  fake->script("POST", "/v1/apps", ScriptedAnswer::stall_unread());
  fake->set_accept_only(false);
  Conn unread_body(*fake);
  // Promises 100 bytes and sends 3, so the request stays incomplete as well as unread.
  unread_body.send("POST /v1/apps HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  ASSERT_TRUE(fake->wait_for_requests(2));
  EXPECT_EQ(fake->requests()[1].body_size, 0u) << "the body is left unread";
  EXPECT_EQ(fake->request_count(), 2u) << "an accept-only connection is never read";
  EXPECT_EQ(fake->connection_count(), 4u);
  // Destroys the fake on another thread so the test can check that this finishes within five
  // seconds despite the open connections.
  auto stopped = std::async(std::launch::async, [&] { fake.reset(); });
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  std::string got;
  // read_to_end returns only with an error, so these lines prove that each connection was really
  // ended; eof and reset both pass.
  EXPECT_TRUE(stalled.read_to_end(got));
  EXPECT_TRUE(idle.read_to_end(got));
  EXPECT_TRUE(unread.read_to_end(got));
  EXPECT_TRUE(unread_body.read_to_end(got));
}

// A blocking WebSocket client for the log route.
struct LogClient {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  // The response is filled in even when the upgrade is refused, which lets a test look at the
  // status and body behind the error.
  beast::error_code open(const FakeVantle& fake, const std::string& target,
                         websocket::response_type& res) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fake.port()));
    beast::error_code ec;
    ws.handshake(res, fake.address_text(), target, ec);
    return ec;
  }
};

TEST(FakeVantle, LogHandshakeChecksTheToken) {
  FakeVantle fake;
  LogClient client;
  websocket::response_type res;
  auto ec = client.open(fake, "/v1/logs?package=com.example.game&token=wrong", res);
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_EQ(res.body(), R"({"error":"unauthorized","message":"token revoked"})");
  ASSERT_TRUE(fake.wait_for_log_sessions(1));
  // A refused handshake is recorded as a session too, marked as not accepted.
  EXPECT_FALSE(fake.log_sessions()[0].accepted);
}

TEST(FakeVantle, LogScriptPlaysInOrder) {
  FakeVantle fake;
  // This token has characters that must be escaped in a query: the client sends "a%2Bb%2Fc", and
  // the fake has to decode it before comparing.
  fake.add_token("a+b/c");
  fake.set_log_script({LogStep::entry("Game", "I", "hello"), LogStep::binary("bin"),
                       LogStep::ping("p"), LogStep::invalid_utf8_text(),
                       LogStep::close(1000, "bye")});
  LogClient client;
  websocket::response_type res;
  // An error code converts to false when there is no error, so this asserts that the handshake
  // succeeded.
  ASSERT_FALSE(client.open(fake, "/v1/logs?package=p&tag=VantleWebApp:1&token=a%2Bb%2Fc", res));
  beast::flat_buffer buf;
  client.ws.read(buf);
  EXPECT_TRUE(client.ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buf.data()),
            R"({"tag":"Game","level":"I","timestamp":"01-01 12:00:00.000","message":"hello",)"
            R"("raw":"I/Game: hello"})");
  // Beast appends to the buffer, so without clearing it the next message would follow the old one.
  buf.clear();
  client.ws.read(buf);
  EXPECT_TRUE(client.ws.got_binary());
  buf.clear();
  beast::error_code ec;
  // Beast answers the ping inside read without returning it, so the next thing seen here is the
  // invalid text, which fails the read and ends this client before the scripted close.
  client.ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::bad_frame_payload) << "the invalid text is sent as it is";

  FakeVantle fake2;
  // The close is tried on a new fake and client, because the failed read above left the first
  // stream unusable.
  fake2.set_log_script({LogStep::close(4001, "bye")});
  LogClient c2;
  ASSERT_FALSE(c2.open(fake2, "/v1/logs?package=p&token=test-token", res));
  c2.ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c2.ws.reason().code, 4001);
  EXPECT_EQ(c2.ws.reason().reason, "bye");
  ASSERT_TRUE(fake2.wait_for_log_sessions(1));
  auto s = fake2.log_sessions()[0];
  EXPECT_TRUE(s.accepted);
  // The test never calls close: Beast replies to a close frame by itself during the read.
  EXPECT_TRUE(s.client_close_received);
  EXPECT_EQ(s.client_close_code, 4001) << "Beast echoes the code it was sent";
  EXPECT_EQ(s.target, "/v1/logs?package=p&token=test-token");
}

TEST(FakeVantle, LogEndsAsScripted) {
  struct Case {
    const char* name;
    LogStep step;
    beast::error_code want;
  };
  // The first two end the TCP connection without a close frame and surface as socket errors; the
  // third sends a close frame with an empty payload, which Beast reports as closed.
  const std::vector<Case> cases = {
      {"eof", LogStep::eof(), asio::error::eof},
      {"reset", LogStep::reset(), asio::error::connection_reset},
      {"close without code", LogStep::close_no_code(), websocket::error::closed},
  };
  for (const auto& c : cases) {
    FakeVantle fake;
    fake.set_log_script({c.step});
    LogClient client;
    websocket::response_type res;
    ASSERT_FALSE(client.open(fake, "/v1/logs?package=p&token=test-token", res));
    beast::flat_buffer buf;
    beast::error_code ec;
    client.ws.read(buf, ec);
    EXPECT_EQ(ec, c.want) << c.name;
    // Only a received close frame fills in reason(), so the code is checked for that case alone;
    // an empty payload gives close_code::none.
    if (ec == websocket::error::closed) {
      EXPECT_EQ(client.ws.reason().code, websocket::close_code::none);
    }
  }

  // With the script played out, the fake waits for the client's close and notes it.
  FakeVantle fake;
  LogClient client;
  websocket::response_type res;
  ASSERT_FALSE(client.open(fake, "/v1/logs?package=p&token=test-token", res));
  client.ws.write(asio::buffer(std::string("hi")));
  // Sends going_away, which is code 1001 on the wire, and blocks until the fake completes the
  // closing handshake. The message before it must already be counted.
  client.ws.close(websocket::close_reason(websocket::close_code::going_away));
  ASSERT_TRUE(fake.wait_for_log_sessions(1));
  auto s = fake.log_sessions()[0];
  EXPECT_EQ(s.messages_received, 1u);
  EXPECT_TRUE(s.client_close_received);
  EXPECT_EQ(s.client_close_code, 1001);
}

TEST(FakeVantle, LogOversizedMessageIsOneFrame) {
  FakeVantle fake;
  fake.set_log_script({LogStep::oversized(300 * 1024)});
  LogClient client;
  // Has to be set before the read: Beast's default limit of 16 MiB would let the scripted 300 KiB
  // through, while 307200 bytes exceed the 262144 allowed here.
  client.ws.read_message_max(256 * 1024);
  websocket::response_type res;
  ASSERT_FALSE(client.open(fake, "/v1/logs?package=p&token=test-token", res));
  beast::flat_buffer buf;
  beast::error_code ec;
  client.ws.read(buf, ec);
  EXPECT_EQ(ec, websocket::error::message_too_big);
}

}  // namespace
}  // namespace quorvel::testing
