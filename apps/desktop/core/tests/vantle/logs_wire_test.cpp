// The log stream on the wire: the URL, each way a stream ends, a declined handshake, and the
// background close.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_vantle.hpp"
#include "vantle/logs.hpp"
#include "wire_support.hpp"

namespace quorvel::vantle {
namespace {

using namespace std::chrono_literals;
using testing::FakeVantle;
using testing::LogStep;
using testing::ScriptedAnswer;
using wire_test::api_for;
using wire_test::run;

// What one stream gave from start to finish: the entries in the order they came and the way it
// ended.
struct Drained {
  std::vector<LogEntry> entries;
  LogEnd end;
};

// Reads every entry until the stream ends.
boost::asio::awaitable<std::expected<Drained, VantleError>> drain(VantleApi api, std::string token,
                                                                  std::string package) {
  auto stream =
      co_await open_log_stream(std::move(api), std::move(token), std::move(package), std::nullopt);
  // A failure to open is returned as the error of the whole call, so a test can tell it from a
  // stream that opened and then ended.
  if (!stream) co_return std::unexpected(stream.error());
  Drained out;
  while (true) {
    auto entry = co_await stream->next_entry();
    // The error of next_entry is how an open stream reports its end. It is stored as a result here
    // and not passed on as a failure.
    if (!entry) {
      out.end = entry.error();
      co_return out;
    }
    out.entries.push_back(std::move(*entry));
  }
}

// Plays the steps from a new fake Vantle and returns what the client read. ADD_FAILURE is used
// because the ASSERT macros need a function that returns void. After a failed open the test is
// marked as failed and goes on with an empty Drained, so callers check the entry count before they
// index.
Drained drain_script(std::vector<LogStep> steps) {
  FakeVantle fake;
  fake.set_log_script(std::move(steps));
  auto drained = run(drain(api_for(fake), "test-token", "com.example.game"));
  if (!drained) ADD_FAILURE() << fmt_vantle_api_error(drained.error());
  return drained ? std::move(*drained) : Drained{};
}

// Five steps give three entries. The ping yields none, the binary frame is read like a text frame,
// and the line that is not JSON arrives as an empty entry. The bad byte in the binary frame is
// replaced, since only text frames have to be UTF-8.
TEST(VantleLogStream, ReadsEntriesUntilTheVantleCloses) {
  const auto drained = drain_script({
      LogStep::entry("Game", "I", "started"),
      LogStep::ping("p"),
      LogStep::binary("{\"tag\":\"Bin\",\"message\":\"from binary \xff\"}"),
      LogStep::text("not json"),
      LogStep::close(1000, "bye"),
  });
  ASSERT_EQ(drained.entries.size(), 3u);
  EXPECT_EQ(drained.entries[0].tag, "Game");
  EXPECT_EQ(drained.entries[0].level, "I");
  EXPECT_EQ(drained.entries[0].message, "started");
  EXPECT_EQ(drained.entries[1].tag, "Bin");
  EXPECT_EQ(drained.entries[1].message, "from binary \uFFFD");
  EXPECT_EQ(drained.entries[2], LogEntry{});
  EXPECT_EQ(drained.end, (LogEnd{LogEnd::Closed{1000, "bye"}}));
  EXPECT_EQ(fmt_log_error(drained.end), "the Vantle closed the log (1000 bye)");
}

TEST(VantleLogStream, InvalidUtf8InATextFrameBreaksTheStream) {
  // A text frame must be UTF-8 (RFC 6455): the WebSocket fails the connection rather than
  // pass it on.
  const auto drained = drain_script({
      LogStep::entry("Game", "I", "before"),
      LogStep::invalid_utf8_text("{\"message\":\"a\xff\"}"),
      LogStep::entry("Game", "I", "after"),
  });
  // The entry sent before the bad frame is kept and the one after it never arrives. Only the kind
  // of the end is checked, so the wording of the failure is free to change.
  ASSERT_EQ(drained.entries.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<LogEnd::Broken>(drained.end.kind))
      << fmt_log_error(drained.end);
}

// A Close frame gives Closed even without a code or a reason, and a lost connection gives Dropped
// even after entries have arrived. The oversized message has 300 * 1024 = 307200 bytes, which is
// above what the stream accepts, and gives Broken.
TEST(VantleLogStream, EachWayAStreamEnds) {
  struct Case {
    std::string name;
    std::vector<LogStep> steps;
    LogEnd end;
  };
  const Case cases[] = {
      {"close without a code", {LogStep::close_no_code()}, LogEnd{LogEnd::Closed{1005, ""}}},
      {"close with an empty reason", {LogStep::close(4001)}, LogEnd{LogEnd::Closed{4001, ""}}},
      {"end of stream without a close",
       {LogStep::entry("T", "I", "x"), LogStep::eof()},
       LogEnd{LogEnd::Dropped{}}},
      {"reset", {LogStep::entry("T", "I", "x"), LogStep::reset()}, LogEnd{LogEnd::Dropped{}}},
      {"oversized message",
       {LogStep::oversized(300 * 1024)},
       LogEnd{LogEnd::Broken{"a frame larger than any log line"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // drain_script makes a new fake for each case, so a reset in one cannot disturb the next.
    EXPECT_EQ(drain_script(c.steps).end, c.end);
  }
}

// The fake does not know this token and answers the handshake with 401. That must surface as
// Refused, with the status and the Vantle's own message, and not as a broken connection.
TEST(VantleLogStream, DeclinedHandshakeIsARefusal) {
  FakeVantle fake;
  const auto result = run(drain(api_for(fake), "wrong-token", "com.example.game"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, VantleError::Kind::Refused);
  EXPECT_EQ(result.error().status, 401);
  EXPECT_EQ(result.error().message, "token revoked");
  EXPECT_EQ(vantle_error_code(result.error()).code, "vantle_unauthorized");
  EXPECT_EQ(vantle_error_code(result.error()).vantleMessage, "token revoked");
}

// Opens a stream in three ways that fail, by timeout, by a connection closed without an answer and
// by a port where nobody listens, then checks the text shown for each. The token travels in the
// URL, so an error text that quoted the URL would reveal it.
TEST(VantleLogStream, FailuresToOpenNeverShowTheToken) {
  const std::string token = "secret+token/value";
  FakeVantle stalled;
  stalled.script("GET", "/v1/logs", ScriptedAnswer::stall());
  auto api = api_for(stalled);
  // Shortened so that the stalled handshake fails after 300 ms.
  api.request_timeout = 300ms;
  const auto timeout = run(drain(api, token, "com.example.game"));
  ASSERT_FALSE(timeout.has_value());
  EXPECT_EQ(timeout.error().kind, VantleError::Kind::Timeout);

  FakeVantle garbage;
  garbage.script("GET", "/v1/logs", ScriptedAnswer::close_no_answer());
  const auto broken = run(drain(api_for(garbage), token, "com.example.game"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind, VantleError::Kind::Broken);

  const auto refused = run(drain(api_for("127.0.0.1:" + std::to_string(wire_test::closed_port())),
                                 token, "com.example.game"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, VantleError::Kind::Unreachable);

  for (const auto* error : {&timeout.error(), &broken.error(), &refused.error()}) {
    const std::string text = core::fmt_vantle_said(vantle_error_code(*error));
    // Percent-encoding would change the + and the / of the token but leaves "secret" as it is, so
    // this search finds the token in either form.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("token="), std::string::npos) << text;
  }
}

TEST(VantleLogStream, TokenAndTagInTheQuery) {
  FakeVantle fake;
  const std::string token = "a+b/c=";
  // The fake is given the token as it is, while the target below has it encoded: + as %2B, / as
  // %2F and = as %3D.
  fake.add_token(token);
  fake.set_log_script({LogStep::close(1000, "bye")});
  const auto plain = run(drain(api_for(fake), token, "com.example.game"));
  ASSERT_TRUE(plain.has_value()) << fmt_vantle_api_error(plain.error());
  // The fake records a session on its own side, which may happen after the client has finished, so
  // the test waits before it reads the record.
  ASSERT_TRUE(fake.wait_for_log_sessions(1));
  EXPECT_EQ(fake.log_sessions().at(0).target,
            "/v1/logs?package=com.example.game&token=a%2Bb%2Fc%3D");
  const auto request = fake.last_request("GET", "/v1/logs");
  ASSERT_TRUE(request);
  // The token goes in the query alone. The handshake must not repeat it in an Authorization
  // header, nor add the other optional headers listed here.
  EXPECT_FALSE(request->has_header("Authorization"));
  EXPECT_FALSE(request->has_header("User-Agent"));
  EXPECT_FALSE(request->has_header("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(request->has_header("Sec-WebSocket-Extensions"));

  // This lambda is a coroutine that uses its captures by reference. It works because `run` blocks
  // until the coroutine is done, and the temporary lambda lives until the end of that full
  // expression.
  auto web = run([&]() -> boost::asio::awaitable<std::expected<LogEnd, VantleError>> {
    auto stream = co_await open_web_app_log(api_for(fake), token, "01HZX3ABCD");
    if (!stream) co_return std::unexpected(stream.error());
    auto entry = co_await stream->next_entry();
    // The script closes at once, so the first read already reports the end. An entry here would be
    // unexpected and yields a default LogEnd; the test looks only at whether the stream opened and
    // at its target.
    co_return entry ? LogEnd{} : entry.error();
  }());
  ASSERT_TRUE(web.has_value()) << fmt_vantle_api_error(web.error());
  // The count includes the session of the first half, so the web app's stream is the second one,
  // at index 1.
  ASSERT_TRUE(fake.wait_for_log_sessions(2));
  EXPECT_EQ(fake.log_sessions().at(1).target,
            "/v1/logs?package=co.ostravin.vantlebrowser&tag=VantleWebApp:01HZX3ABCD"
            "&token=a%2Bb%2Fc%3D");
}

// An empty id and ids with a blank, a slash, a question mark or a letter outside ASCII are turned
// down with an `invalid` error.
TEST(VantleLogStream, WebAppIdsThatCannotBeAskedFor) {
  FakeVantle fake;
  for (const std::string id : {"", "has blank", "a/b", "x?y", "\u00e9"}) {
    SCOPED_TRACE(id);
    const auto result = run([&]() -> boost::asio::awaitable<std::expected<void, VantleError>> {
      auto stream = co_await open_web_app_log(api_for(fake), "test-token", id);
      if (!stream) co_return std::unexpected(stream.error());
      co_return std::expected<void, VantleError>{};
    }());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              VantleError::invalid("The Vantle app id is not one a log can be asked for."));
  }
  // No request reached the fake, so the ids were turned down before anything was sent.
  EXPECT_EQ(fake.request_count(), 0u);
}

// Opens a stream and hands it to the background close.
void open_and_close(FakeVantle& fake, std::optional<LogCloseFrame> frame) {
  // The ASSERT below leaves only this helper, not the calling test. After a failed open the caller
  // goes on and fails again at its own wait for a session.
  auto opened = run(open_log_stream(api_for(fake), "test-token", "com.example.game", std::nullopt));
  ASSERT_TRUE(opened.has_value()) << fmt_vantle_api_error(opened.error());
  // The stream is moved into the background close, which owns it from here on. The caller learns
  // of the result only from the sessions that the fake records.
  limit_log_close(platform::runtime_executor(), std::move(*opened), std::move(frame));
}

TEST(VantleLogStream, BackgroundCloseSendsTheCallersFrame) {
  FakeVantle fake;
  // The fake sends nothing and waits for the client's Close frame, so the session record shows
  // what the client sent.
  fake.set_log_script({LogStep::await_client_close()});
  open_and_close(fake, LogCloseFrame{1000, "done"});
  ASSERT_TRUE(fake.wait_for_log_sessions(1));
  auto session = fake.log_sessions().at(0);
  EXPECT_TRUE(session.client_close_received);
  EXPECT_EQ(session.client_close_code, 1000);
  EXPECT_EQ(session.client_close_reason, "done");

  // Clearing the records makes the next wait for one session count the second stream and not the
  // first, which would satisfy it at once.
  fake.clear_records();
  open_and_close(fake, std::nullopt);
  ASSERT_TRUE(fake.wait_for_log_sessions(1));
  session = fake.log_sessions().at(0);
  EXPECT_TRUE(session.client_close_received);
  // Without a frame from the caller a Close frame is still sent, but with no code in it.
  EXPECT_EQ(session.client_close_code, std::nullopt);
}

TEST(VantleLogStream, BackgroundCloseGivesUpOnASilentVantle) {
  FakeVantle fake;
  // The Vantle keeps talking and never answers the Close frame: the close must still end and
  // drop the connection on its own.
  std::vector<LogStep> chatter;
  // 200 rounds of 50 ms make at least 10 seconds of talk, longer than the 8 seconds waited for
  // below. A session that is over by then was ended by the client and not by the script running
  // out.
  for (int i = 0; i < 200; ++i) {
    chatter.push_back(LogStep::entry("T", "I", "line"));
    chatter.push_back(LogStep::wait(50ms));
  }
  fake.set_log_script(std::move(chatter));
  open_and_close(fake, std::nullopt);
  EXPECT_TRUE(fake.wait_for_log_sessions(1, 8s));
}

}  // namespace
}  // namespace quorvel::vantle
