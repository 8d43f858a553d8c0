/*
 * Feeds fixed inputs to the code around a realtime connection and compares complete results. In
 * the order a connection needs them, the pieces are the settings from the library answer, the
 * socket address, the signed channel, the frames read and sent, and the texts and delays used
 * after a failure. Incoming text goes through parse_pusher_frame, which sorts it into a
 * PusherFrame whose kind tells which other fields are filled. Time and randomness can be passed as
 * arguments, so the expected delays are exact. The last test looks at the TLS context that callers
 * share.
 */
#include <pthread.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/realtime.hpp"
#include "cloud/realtime_records.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quorvel::cloud {
namespace {

using namespace std::chrono_literals;
using K = PusherFrameKind;

// An absent and a null "realtime" both decode to no configuration, which is not an error. Once the
// object is there, it needs both the key and the address as strings.
TEST(RealtimeRecords, LibraryRealtime) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<RealtimeConfig> realtime;
  };
  // A repeated key is refused even when both values are null and would mean the same.
  const Case cases[] = {
      {R"({"teams":[]})", true, std::nullopt},
      {R"({"realtime":null})", true, std::nullopt},
      {R"({"realtime":{"key":"k1","wsUrl":"wss://rt.example","extra":1}})", true,
       RealtimeConfig{"k1", "wss://rt.example"}},
      {R"({"realtime":{"key":"k1"}})", false, std::nullopt},
      {R"({"realtime":{"wsUrl":"wss://a"}})", false, std::nullopt},
      {R"({"realtime":{"key":1,"wsUrl":"wss://a"}})", false, std::nullopt},
      {R"({"realtime":{"key":"a","key":"b","wsUrl":"wss://a"}})", false, std::nullopt},
      {R"({"realtime":null,"realtime":null})", false, std::nullopt},
      {R"({"realtime":"wss://a"})", false, std::nullopt},
      {R"([])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_library_realtime(c.text);
    // Success is compared first, so that a refusal is not confused with a decoded answer that has
    // no configuration.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(got->realtime, c.realtime) << c.text;
    }
  }
}

// The quote in the channel name checks that the request is built as JSON and not by joining
// strings. An answer without "auth" gives an empty map.
TEST(RealtimeRecords, AuthRequestAndAnswer) {
  EXPECT_EQ(realtime_auth_body("1.2", "private-user-u\"1").dump(),
            R"({"socketId":"1.2","channelNames":["private-user-u\"1"]})");

  auto empty = decode_realtime_auth_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->auth.empty());
  auto signed_ = decode_realtime_auth_response(R"({"auth":{"private-user-1":"k:sig"},"x":2})");
  ASSERT_TRUE(signed_);
  EXPECT_EQ(signed_->auth.at("private-user-1"), "k:sig");
  EXPECT_FALSE(decode_realtime_auth_response(R"({"auth":{"c":1}})"));
  EXPECT_FALSE(decode_realtime_auth_response(R"({"auth":{},"auth":{}})"));
  EXPECT_FALSE(decode_realtime_auth_response(R"({"auth":[]})"));
  // Null is not an empty map: it would leave the channel unsigned without any failure.
  EXPECT_FALSE(decode_realtime_auth_response(R"({"auth":null})"));
  EXPECT_FALSE(decode_realtime_auth_response(R"({"auth":{"c":null}})"));
}

// The other fields keep their defaults. The comparison covers the whole frame, so a parser that
// fills in a field not meant for its kind fails.
PusherFrame frame_of(K kind) {
  PusherFrame f;
  f.kind = kind;
  return f;
}

// The parser returns a frame for whatever it is given; text it cannot use becomes NotAFrame
// instead of an error.
TEST(RealtimeRecords, ParsePusherFrame) {
  auto established = [](std::string id, std::optional<std::uint64_t> timeout) {
    PusherFrame f = frame_of(K::ConnectionEstablished);
    f.socket_id = std::move(id);
    f.activity_timeout = timeout;
    return f;
  };
  auto with_channel = [](K kind, std::optional<std::string> channel) {
    PusherFrame f = frame_of(kind);
    f.channel = std::move(channel);
    return f;
  };
  auto error = [](std::optional<std::int64_t> code, std::string message) {
    PusherFrame f = frame_of(K::Error);
    f.code = code;
    f.message = std::move(message);
    return f;
  };
  auto event = [](std::string name, std::optional<std::string> channel) {
    PusherFrame f = frame_of(K::ChannelEvent);
    f.event = std::move(name);
    f.channel = std::move(channel);
    return f;
  };
  struct Case {
    std::string text;
    PusherFrame want;
  };
  // "data" may be an object or a string holding JSON, and both read alike. Without a non-empty
  // socket id the connection frame is refused, but a bad timeout is merely dropped: -5, 30.5 and
  // 3e1 all give none. An error code outside the signed 64-bit range or spelled 4001.0 is dropped
  // too. Names are case-sensitive, and the reserved prefixes include the colon, so "pusher:" is
  // ignored while "pusher" is an ordinary event.
  const Case cases[] = {
      {"[1,2]", frame_of(K::NotAFrame)},
      {"not json", frame_of(K::NotAFrame)},
      {"", frame_of(K::NotAFrame)},
      {R"({"event":5})", frame_of(K::NotAFrame)},
      {R"({"data":{}})", frame_of(K::NotAFrame)},
      {R"({"event":"pusher:ping"})", frame_of(K::Ping)},
      {R"({"event":"pusher:pong","data":{}})", frame_of(K::Pong)},
      {R"({"event":"Pusher:ping"})", event("Pusher:ping", std::nullopt)},
      {R"({"event":"pusher:connection_established","data":"{\"socket_id\":\"1.2\",\"activity_timeout\":30}"})",
       established("1.2", 30)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":"1.2","activity_timeout":-5}})",
       established("1.2", std::nullopt)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":"1.2","activity_timeout":30.5}})",
       established("1.2", std::nullopt)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":"1.2","activity_timeout":3e1}})",
       established("1.2", std::nullopt)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":"9","activity_timeout":18446744073709551615}})",
       established("9", 18446744073709551615ull)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":""}})",
       frame_of(K::NotAFrame)},
      {R"({"event":"pusher:connection_established","data":{"socket_id":7}})",
       frame_of(K::NotAFrame)},
      {R"({"event":"pusher:connection_established","data":"not json"})", frame_of(K::NotAFrame)},
      {R"({"event":"pusher:connection_established"})", frame_of(K::NotAFrame)},
      {R"({"event":"pusher_internal:subscription_succeeded","channel":"private-user-1"})",
       with_channel(K::SubscriptionSucceeded, "private-user-1")},
      {R"({"event":"pusher_internal:subscription_succeeded","channel":3})",
       with_channel(K::SubscriptionSucceeded, std::nullopt)},
      {R"({"event":"pusher:subscription_error","channel":"c","data":{"status":401}})",
       with_channel(K::SubscriptionError, "c")},
      {R"({"event":"pusher:error","data":{"code":4001,"message":"x"}})", error(4001, "x")},
      {R"({"event":"pusher:error","data":"{\"code\":4200,\"message\":\"later\"}"})",
       error(4200, "later")},
      {R"({"event":"pusher:error"})", error(std::nullopt, "")},
      {R"({"event":"pusher:error","data":{"code":4001.0,"message":7}})", error(std::nullopt, "")},
      {R"({"event":"pusher:error","data":{"code":9223372036854775808}})", error(std::nullopt, "")},
      {R"({"event":"pusher:error","data":{"code":-9223372036854775808}})",
       error(std::numeric_limits<std::int64_t>::min(), "")},
      {R"({"event":"pusher:cache_miss"})", frame_of(K::Ignored)},
      {R"({"event":"pusher:"})", frame_of(K::Ignored)},
      {R"({"event":"pusher_internal:member_added"})", frame_of(K::Ignored)},
      {R"({"event":"pusher_internal","channel":"c"})", event("pusher_internal", "c")},
      {R"({"event":"pusher","channel":"c"})", event("pusher", "c")},
      {R"({"event":"job.updated","channel":"private-user-1","data":{"a":1}})",
       event("job.updated", "private-user-1")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_pusher_frame(c.text), c.want) << c.text;
  }
}

TEST(RealtimeRecords, ErrorMessageIsCutToTwoHundredCharacters) {
  std::string long_message;
  for (int i = 0; i < 300; ++i) long_message += "\xC3\xA9";  // é: two bytes, one character
  auto f = parse_pusher_frame(R"({"event":"pusher:error","data":{"code":1,"message":")" +
                              long_message + "\"}}");
  // 200 characters of two bytes each take 400 bytes, so the limit counts characters and does not
  // split one.
  EXPECT_EQ(f.message, long_message.substr(0, 400));
  // A message of exactly the limit is kept whole.
  auto exact = parse_pusher_frame(R"({"event":"pusher:error","data":{"message":")" +
                                  std::string(200, 'a') + "\"}}");
  EXPECT_EQ(exact.message.size(), 200u);
}

// Frames come from the network: nesting far past any real frame (still under the 64 KiB cap) is
// refused before it is read, and nothing recurses over it, even on a small worker stack.
TEST(RealtimeRecords, DeeplyNestedFrameIsNotAFrame) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Brackets on both sides give 65,400 bytes, which leaves room for the surrounding event under
  // the cap of 65,536.
  const std::string deep = nested(32700);
  // These brackets sit inside a JSON string, so to the outer document they are plain text and add
  // no nesting.
  const std::string escaped_deep = std::string(200, '[') + std::string(200, ']');
  const std::vector<std::string> frames = {
      R"({"event":"job.updated","channel":"c","data":)" + deep + "}",
      R"({"event":"pusher:error","data":)" + nested(200) + "}",
      R"({"event":"job.updated","channel":"c","data":")" + escaped_deep + "\"}",
  };
  // Sized beforehand, so the worker assigns to existing elements and the vector does not grow on
  // its thread.
  std::vector<PusherFrame> read(frames.size());
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB spread over 32,700 levels is about 8 bytes per level, far less than a call frame
  // needs, so recursion over the whole depth would overflow the stack.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  // A thread start takes a single pointer, so input and output travel together. Both point to
  // locals of this test, which therefore has to wait for the thread before it returns.
  struct Job {
    const std::vector<std::string>* frames;
    std::vector<PusherFrame>* read;
  } job{&frames, &read};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* j = static_cast<Job*>(arg);
                  for (std::size_t i = 0; i < j->frames->size(); ++i)
                    (*j->read)[i] = parse_pusher_frame((*j->frames)[i]);
                  return nullptr;
                },
                &job),
            0);
  // The join must come before the results are read: it orders the worker's writes before the
  // checks below and ends its use of the locals.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(read[0].kind, PusherFrameKind::NotAFrame);
  EXPECT_EQ(read[1].kind, PusherFrameKind::NotAFrame);
  // A string too deep to be read as JSON is only not an object: the event still stands.
  EXPECT_EQ(read[2].kind, PusherFrameKind::ChannelEvent);
  // Nesting that real frames use is read as before.
  EXPECT_EQ(parse_pusher_frame(R"({"event":"e","channel":"c","data":)" + nested(100) + "}").kind,
            PusherFrameKind::ChannelEvent);
}

// The frames are compared as text because they are sent as they stand.
TEST(RealtimeRecords, FramesSent) {
  EXPECT_EQ(kPusherPingFrame, R"({"event":"pusher:ping","data":{}})");
  // The length shows that no terminating NUL is counted as part of the frame.
  EXPECT_EQ(kPusherPingFrame.size(), 33u);
  EXPECT_EQ(kPusherPongFrame, R"({"event":"pusher:pong","data":{}})");
  EXPECT_EQ(kPusherPongFrame.size(), 33u);
  // Keys come out in alphabetical order, "auth" before "channel" and "data" before "event".
  // Quotes, backslashes and newlines in the arguments are escaped, as the next check shows.
  EXPECT_EQ(
      pusher_join_frame("key:ab12", "private-user-7"),
      R"({"data":{"auth":"key:ab12","channel":"private-user-7"},"event":"pusher:subscribe"})");
  EXPECT_EQ(pusher_join_frame("a\"b\\", "c\n"),
            R"({"data":{"auth":"a\"b\\","channel":"c\n"},"event":"pusher:subscribe"})");
}

// The flag is true for codes 4000 to 4099 and false on both sides of that range and without a
// code.
TEST(RealtimeRecords, DescribePusherError) {
  struct Case {
    std::optional<std::int64_t> code;
    std::string message;
    PusherErrorText want;
  };
  // An empty message leaves no space behind the code. Without a code the message is dropped as
  // well, so "ignored" does not appear.
  const Case cases[] = {
      {4001, "x", {true, "the service refused (4001 x)"}},
      {4000, "", {true, "the service refused (4000)"}},
      {4099, "m", {true, "the service refused (4099 m)"}},
      {4100, "x", {false, "the service refused (4100 x)"}},
      {3999, "", {false, "the service refused (3999)"}},
      {4200, "later", {false, "the service refused (4200 later)"}},
      {std::nullopt, "ignored", {false, "the service refused"}},
      {-1, "", {false, "the service refused (-1)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_pusher_error(c.code, c.message), c.want);
}

// Failures to connect and ends of an open connection are separate types but share their wording,
// such as the one for a failed TLS handshake.
TEST(RealtimeRecords, DescribeWsError) {
  using platform::net::WsConnectError;
  using platform::net::WsConnectErrorKind;
  using platform::net::WsEnd;
  using platform::net::WsEndKind;
  const auto refused = std::make_error_code(std::errc::connection_refused);

  WsConnectError declined{WsConnectErrorKind::declined};
  declined.status = 403;
  EXPECT_EQ(describe_ws_error(declined), "the service answered 403");
  // System errors use the platform's own text, so the expectation is taken from the same error
  // code and not written out.
  EXPECT_EQ(describe_ws_error(WsConnectError{WsConnectErrorKind::io, refused}), refused.message());
  EXPECT_EQ(describe_ws_error(WsConnectError{WsConnectErrorKind::tls}), "the TLS handshake failed");
  EXPECT_EQ(describe_ws_error(WsConnectError{WsConnectErrorKind::invalid}), "the WebSocket failed");

  struct Case {
    WsEndKind kind;
    std::string text;
    std::string want;
  };
  // A protocol failure shows the text it carries, while the kinds without a text of their own fall
  // back to a general sentence.
  const Case cases[] = {
      {WsEndKind::closed, "", "the connection closed"},
      {WsEndKind::already_closed, "", "the connection closed"},
      {WsEndKind::tls, "", "the TLS handshake failed"},
      {WsEndKind::protocol, "bad frame opcode", "bad frame opcode"},
      {WsEndKind::too_big, "", "the WebSocket failed"},
      {WsEndKind::other, "", "the WebSocket failed"},
  };
  for (const auto& c : cases) {
    WsEnd end{c.kind};
    end.text = c.text;
    EXPECT_EQ(describe_ws_error(end), c.want);
  }
  WsEnd io{WsEndKind::io};
  io.code = std::make_error_code(std::errc::connection_reset);
  EXPECT_EQ(describe_ws_error(io), io.code.message());
}

// The delay is the base doubled for each attempt after the first, held to 60 s, plus random/1024
// of that delay. Attempt 0 counts as attempt 1.
TEST(RealtimeBackoff, DoublesSaturatesAndAddsJitter) {
  struct Case {
    std::chrono::nanoseconds base;
    std::uint32_t attempt;
    unsigned random;
    std::chrono::nanoseconds want;
  };
  // Attempt 6 gives 32 s; attempt 7 would give 64 s and is held to 60 s. Jitter comes after the
  // cap, so the longest wait is 60 s + 60 s × 255/1024 = 74.94140625 s. For 1 s it is
  // 249,023,437.5 ns, rounded up. A huge attempt or base must not overflow on the way to the cap,
  // and a negative base gives zero.
  const Case cases[] = {
      {1s, 1, 0, 1s},
      {1s, 0, 0, 1s},
      {1s, 2, 0, 2s},
      {1s, 6, 0, 32s},
      {1s, 7, 0, 60s},
      {1s, 4'000'000'000u, 0, 60s},
      {1s, 1, 255, 1s + 249'023'438ns},
      {1s, 7, 255, 60s + 14'941'406'250ns},
      {std::chrono::nanoseconds::max(), 11, 255, 60s + 14'941'406'250ns},
      {-1s, 3, 0, 0s},
      {100ms, 3, 128, 400ms + 50ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(realtime_backoff(c.base, c.attempt, c.random), c.want)
        << c.base.count() << " " << c.attempt << " " << c.random;
  }
  // Without the third argument the jitter is drawn inside the function, so only its range can be
  // checked. Attempt 12 is past the cap, which fixes the lower end at 60 s.
  for (int i = 0; i < 50; ++i) {
    const auto d = realtime_backoff(1s, 12);
    EXPECT_GE(d, 60s);
    EXPECT_LE(d, 60s + 14'941'406'250ns);
  }
}

// With the default timings the server's value is held between 10 s and 120 s, and no value means
// 120 s. The largest unsigned value has to be limited before it becomes a signed duration, where
// it would not fit.
TEST(RealtimeActivity, HeldBetweenBoundsWithoutOverflow) {
  const RealtimeTimings t;
  EXPECT_EQ(realtime_activity_timeout(std::nullopt, t), 120s);
  EXPECT_EQ(realtime_activity_timeout(0, t), 10s);
  EXPECT_EQ(realtime_activity_timeout(9, t), 10s);
  EXPECT_EQ(realtime_activity_timeout(30, t), 30s);
  EXPECT_EQ(realtime_activity_timeout(121, t), 120s);
  EXPECT_EQ(realtime_activity_timeout(std::numeric_limits<std::uint64_t>::max(), t), 120s);
}

// An address is made only from wss, or from ws to a loopback host. The result is the base path,
// "/app/", the key and a fixed set of query fields.
TEST(RealtimeAddress, Rules) {
  struct Case {
    std::string url;
    std::string key;
    std::string version;
    std::optional<std::string> want;
  };
  const std::string q = "?protocol=7&client=quorvel-desktop&version=1.2.3&flash=false";
  // White space around the address is trimmed, including the Unicode kinds, and trailing slashes
  // go, so "/ws//" leads to "/ws/app/k". The key is not trimmed: " k" is refused, as are keys with
  // "/" or "?". The version loses characters instead: "1.4.0 (beta)" becomes "1.4.0beta". The host
  // is compared as a whole and by case, so neither "localhost.evil.com" nor "LOCALHOST" counts as
  // loopback.
  const Case cases[] = {
      {"wss://rt.example.com", "app-key_1.x", "1.2.3", "wss://rt.example.com/app/app-key_1.x" + q},
      {"  wss://rt.example.com:6001/ws//  ", "k", "1.2.3",
       "wss://rt.example.com:6001/ws/app/k" + q},
      {"\u00A0\twss://rt.example.com\u3000\u2028", "k", "1.2.3", "wss://rt.example.com/app/k" + q},
      {"wss://rt.example.com/", "k", "1.4.0 (beta)",
       "wss://rt.example.com/app/"
       "k?protocol=7&client=quorvel-desktop&version=1.4.0beta&flash=false"},
      {"ws://localhost:6001", "k", "1.2.3", "ws://localhost:6001/app/k" + q},
      {"ws://127.0.0.1:6001", "k", "1.2.3", "ws://127.0.0.1:6001/app/k" + q},
      {"ws://127.9.8.7", "k", "1.2.3", "ws://127.9.8.7/app/k" + q},
      {"ws://[::1]:6001", "k", "1.2.3", "ws://[::1]:6001/app/k" + q},
      {"ws://rt.example.com", "k", "1.2.3", std::nullopt},
      {"ws://128.0.0.1", "k", "1.2.3", std::nullopt},
      {"ws://LOCALHOST", "k", "1.2.3", std::nullopt},
      {"ws://localhost.evil.com", "k", "1.2.3", std::nullopt},
      {"http://127.0.0.1", "k", "1.2.3", std::nullopt},
      {"https://rt.example.com", "k", "1.2.3", std::nullopt},
      {"wss://rt.example.com?x=1", "k", "1.2.3", std::nullopt},
      {"wss://rt.example.com#f", "k", "1.2.3", std::nullopt},
      {"wss://user:pw@rt.example.com", "k", "1.2.3", std::nullopt},
      {"wss://user@rt.example.com", "k", "1.2.3", std::nullopt},
      {"wss:///path", "k", "1.2.3", std::nullopt},
      {"rt.example.com", "k", "1.2.3", std::nullopt},
      {"", "k", "1.2.3", std::nullopt},
      {"wss://rt.example.com", "", "1.2.3", std::nullopt},
      {"wss://rt.example.com", "a/b", "1.2.3", std::nullopt},
      {"wss://rt.example.com", " k", "1.2.3", std::nullopt},
      {"wss://rt.example.com", "k?x", "1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    // The configuration takes the key first and the address second, the reverse of the table's
    // columns. Both are strings, so a swap would still compile.
    EXPECT_EQ(realtime_socket_address({c.key, c.url}, c.version), c.want) << c.url << " " << c.key;
  }
}

}  // namespace
}  // namespace quorvel::cloud

namespace quorvel::cloud {
namespace {

// The context is shared: a second call must return the same one, so a change made through one
// holder would reach the others.
TEST(RealtimeTls, BuiltInRootsOnly) {
  auto context = realtime_tls_context();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context, realtime_tls_context()) << "built once";
  // OpenSSL hands out the context's own store without adding a reference, so it must not be freed
  // here and is valid only while the context lives.
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  ASSERT_NE(store, nullptr);
  // The public web root list holds well over a hundred authorities.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 100);
  // Connections below TLS 1.2 are ruled out by the context itself, not left to the library's
  // default.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(context->native_handle()), TLS1_2_VERSION);
}

}  // namespace
}  // namespace quorvel::cloud
