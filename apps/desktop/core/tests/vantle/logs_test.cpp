/*
 * Checks the parts of the log stream that need no connection: building the stream's URL, reading
 * one line into a LogEntry, wording the end of a stream, and translating socket failures. Failures
 * fall into two groups with a mapper each. log_connect_error turns a failed open into a
 * VantleError, and map_log_socket_error turns a failed read on an open stream into a LogEnd, which
 * fmt_log_error then words for the user.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <system_error>

#include "vantle/logs.hpp"

namespace quorvel::vantle {
namespace {

namespace net = platform::net;

TEST(VantleLogUrl, QueryEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"com.example.game", "com.example.game"},
      {"VantleWebApp:01HZX3ABCD", "VantleWebApp:01HZX3ABCD"},
      {"a+b/c=d&e f", "a%2Bb%2Fc%3Dd%26e%20f"},
      {"~_-.", "~_-."},
      {"\u00e9", "%C3%A9"},
      {"%", "%25"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_query(in), out) << in;

  // The address is given without a port, and the URLs below show 8843 filled in. The tag, when
  // there is one, stands between the package and the token.
  const auto address = *parse_vantle_address("192.168.0.189");
  EXPECT_EQ(log_stream_url(address, "ab+c/d==", "com.example.game", std::nullopt),
            "ws://192.168.0.189:8843/v1/logs?package=com.example.game&token=ab%2Bc%2Fd%3D%3D");
  EXPECT_EQ(log_stream_url(address, "t", std::string(kWebAppLogPackage),
                           std::string("VantleWebApp:01HZX3ABCD")),
            "ws://192.168.0.189:8843/v1/logs?package=co.ostravin.vantlebrowser"
            "&tag=VantleWebApp:01HZX3ABCD&token=t");
}

// Members are judged one at a time: a tag of 7 reads as absent while the message beside it is
// kept. A line that is not a JSON object gives an empty entry instead of an error, so one odd line
// need not end the stream.
TEST(VantleLogEntry, ReadsMembersThatAreStrings) {
  const auto full = parse_log_entry(
      R"({"tag":"T","level":"I","timestamp":"12:00","message":"hello","raw":"I T hello"})");
  EXPECT_EQ(full, (LogEntry{"T", "I", "12:00", "hello", "I T hello"}));
  const auto mixed = parse_log_entry(R"({"tag":7,"message":"m","extra":"x"})");
  EXPECT_EQ(mixed, (LogEntry{std::nullopt, std::nullopt, std::nullopt, "m", std::nullopt}));
  EXPECT_EQ(parse_log_entry("not json"), LogEntry{});
  EXPECT_EQ(parse_log_entry(R"(["message"])"), LogEntry{});
  // Invalid UTF-8 inside a string is replaced rather than spoiling the line.
  const auto replaced = parse_log_entry(
      "{\"message\":\"a\xff"
      "b\"}");
  // The literal above is split after \xff because a hex escape takes in the hex digits that follow
  // it, and b is one of them.
  EXPECT_EQ(replaced.message, "a\uFFFDb");
}

// The reason is added after the code only if it is not empty, so no stray space is left before the
// closing parenthesis. 1005 is the WebSocket code for a Close frame that carried no code.
TEST(VantleLogEnd, Texts) {
  const std::pair<LogEnd, std::string> cases[] = {
      {LogEnd{LogEnd::Closed{1000, "bye"}}, "the Vantle closed the log (1000 bye)"},
      {LogEnd{LogEnd::Closed{1000, ""}}, "the Vantle closed the log (1000)"},
      {LogEnd{LogEnd::Closed{1005, ""}}, "the Vantle closed the log (1005)"},
      {LogEnd{LogEnd::Dropped{}}, "the Vantle dropped the log without a word"},
      {LogEnd{LogEnd::Broken{"a frame larger than any log line"}},
       "the log's connection broke (a frame larger than any log line)"},
  };
  for (const auto& [end, text] : cases) EXPECT_EQ(fmt_log_error(end), text);
}

// Builds an end from the members that most cases need. The close code and reason keep their
// defaults, so a test of a proper close sets them itself.
net::WsEnd ws_end(net::WsEndKind kind, std::error_code code = {}, std::string text = {}) {
  net::WsEnd end;
  end.kind = kind;
  end.code = code;
  end.text = std::move(text);
  return end;
}

// A reset, an abort, a broken pipe and an end of file all count as the Vantle dropping the log,
// and their system text is left out. A timeout is different: it is a broken connection and keeps
// its text. The `other` kind shows a fixed sentence in place of the text it was given.
TEST(VantleLogEnd, MapsReadFailures) {
  using K = net::WsEndKind;
  net::WsEnd closed = ws_end(K::closed);
  closed.close_code = 4000;
  closed.reason = "later";
  // Asio's end of file has an error category of its own and no std::errc value, so it is converted
  // from the Boost code instead of being made like the others.
  const std::error_code eof = boost::system::error_code(boost::asio::error::eof);
  const std::pair<net::WsEnd, LogEnd> cases[] = {
      {closed, LogEnd{LogEnd::Closed{4000, "later"}}},
      {ws_end(K::end_of_stream), LogEnd{LogEnd::Dropped{}}},
      {ws_end(K::already_closed), LogEnd{LogEnd::Dropped{}}},
      {ws_end(K::io, std::make_error_code(std::errc::connection_reset), "Connection reset by peer"),
       LogEnd{LogEnd::Dropped{}}},
      {ws_end(K::io, std::make_error_code(std::errc::connection_aborted), "aborted"),
       LogEnd{LogEnd::Dropped{}}},
      {ws_end(K::io, std::make_error_code(std::errc::broken_pipe), "Broken pipe"),
       LogEnd{LogEnd::Dropped{}}},
      {ws_end(K::io, eof, "End of file"), LogEnd{LogEnd::Dropped{}}},
      {ws_end(K::io, std::make_error_code(std::errc::timed_out), "Connection timed out"),
       LogEnd{LogEnd::Broken{"Connection timed out"}}},
      {ws_end(K::too_big), LogEnd{LogEnd::Broken{"a frame larger than any log line"}}},
      {ws_end(K::protocol, {}, "bad opcode"), LogEnd{LogEnd::Broken{"bad opcode"}}},
      {ws_end(K::other, {}, "x"), LogEnd{LogEnd::Broken{"the WebSocket failed"}}},
  };
  for (const auto& [end, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(end.kind));
    EXPECT_EQ(map_log_socket_error(end), expected);
  }
}

TEST(VantleLogOpen, MapsConnectFailures) {
  using K = net::WsConnectErrorKind;
  // A zero std::errc means that the caller gave no code, and e.code then keeps its default.
  const auto error = [](K kind, std::errc code = {}, std::string text = {}) {
    net::WsConnectError e;
    e.kind = kind;
    if (code != std::errc{}) e.code = std::make_error_code(code);
    e.text = std::move(text);
    return e;
  };
  EXPECT_EQ(log_connect_error(error(K::timeout)), VantleError::timeout());
  // These codes mean that no connection came about, so they map to unreachable. The next group
  // maps to broken, and in both the text "why" is carried along.
  for (const auto code : {std::errc::connection_refused, std::errc::host_unreachable,
                          std::errc::network_unreachable, std::errc::address_not_available})
    EXPECT_EQ(log_connect_error(error(K::io, code, "why")), VantleError::unreachable("why"));
  for (const auto code : {std::errc::connection_reset, std::errc::connection_aborted,
                          std::errc::not_connected, std::errc::address_in_use, std::errc::io_error})
    EXPECT_EQ(log_connect_error(error(K::io, code, "why")), VantleError::broken("why"));
  // The text of these two kinds can hold the whole URL, token included, so the mapper must replace
  // it with a fixed sentence and not pass it on.
  EXPECT_EQ(log_connect_error(error(K::handshake, {}, "ws://x/v1/logs?token=secret")),
            VantleError::broken("the log's handshake failed"));
  EXPECT_EQ(log_connect_error(error(K::invalid, {}, "ws://x/v1/logs?token=secret")),
            VantleError::broken("the log's handshake failed"));

  // A declined handshake is an HTTP answer. Its status is kept, and the "error" and "message"
  // members of its JSON body become the refusal's code and message.
  net::WsConnectError declined = error(K::declined);
  declined.status = 401;
  declined.body = R"({"error":"unauthorized","message":"token revoked"})";
  const auto refused = log_connect_error(declined);
  EXPECT_EQ(refused.kind, VantleError::Kind::Refused);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.code, "unauthorized");
  EXPECT_EQ(refused.message, "token revoked");
  EXPECT_EQ(vantle_error_code(refused).code, "vantle_unauthorized");

  // Without a body the status must still come through, and the code and message stay absent
  // instead of turning into empty strings.
  net::WsConnectError bare = error(K::declined);
  bare.status = 404;
  const auto no_body = log_connect_error(bare);
  EXPECT_EQ(no_body.status, 404);
  EXPECT_FALSE(no_body.code);
  EXPECT_FALSE(no_body.message);
}

}  // namespace
}  // namespace quorvel::vantle
