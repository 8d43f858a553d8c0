// The realtime service's records and text frames: where the service is (read from the library
// answer), the channel authorisation request and answer, one incoming Pusher-protocol frame, the
// three frames the program sends, and the short texts of a failure. Pure: no I/O, no clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict_json.hpp"
#include "net/websocket_client.hpp"

namespace quorvel::cloud {

struct RealtimeConfig {
  std::string key;
  std::string wsUrl;
  friend bool operator==(const RealtimeConfig&, const RealtimeConfig&) = default;
};

// The "realtime" member of the library answer; none when the account has no realtime service.
struct LibraryRealtime {
  std::optional<RealtimeConfig> realtime;
  friend bool operator==(const LibraryRealtime&, const LibraryRealtime&) = default;
};

// The "realtime" member's value: null gives none, otherwise the object is read strictly.
platform::json::Result<std::optional<RealtimeConfig>> decode_realtime_config(
    const platform::json::Value& value);
// The whole library answer, reading only its "realtime" member.
platform::json::Result<LibraryRealtime> decode_library_realtime(std::string_view text);

// Body of POST "v1/me/realtime/auth": {"socketId":..,"channelNames":[channel]}.
platform::json::Value realtime_auth_body(std::string_view socket_id, std::string_view channel);

// Channel name → signature.
struct RealtimeAuthResponse {
  std::map<std::string, std::string, std::less<>> auth;
  friend bool operator==(const RealtimeAuthResponse&, const RealtimeAuthResponse&) = default;
};
platform::json::Result<RealtimeAuthResponse> decode_realtime_auth_response(std::string_view text);

enum class PusherFrameKind {
  ConnectionEstablished,
  SubscriptionSucceeded,
  SubscriptionError,
  Ping,
  Pong,
  Error,
  Ignored,
  ChannelEvent,
  NotAFrame,
};

// One incoming text frame; only the fields of its kind are filled.
struct PusherFrame {
  PusherFrameKind kind = PusherFrameKind::NotAFrame;
  std::string socket_id;                          // ConnectionEstablished, never empty
  std::optional<std::uint64_t> activity_timeout;  // ConnectionEstablished, whole seconds
  std::optional<std::string> channel;             // subscription frames and channel events
  std::optional<std::int64_t> code;               // Error
  std::string message;                            // Error, at most 200 characters
  std::string event;                              // ChannelEvent
  friend bool operator==(const PusherFrame&, const PusherFrame&) = default;
};

// Never fails: anything unusable is NotAFrame or Ignored.
PusherFrame parse_pusher_frame(std::string_view text);

inline constexpr std::string_view kPusherPingFrame = R"({"event":"pusher:ping","data":{}})";
inline constexpr std::string_view kPusherPongFrame = R"({"event":"pusher:pong","data":{}})";
// {"data":{"auth":signature,"channel":channel},"event":"pusher:subscribe"}
std::string pusher_join_frame(std::string_view signature, std::string_view channel);

// The text of a WebSocket failure, while connecting or on an open socket.
std::string describe_ws_error(const platform::net::WsConnectError& error);
std::string describe_ws_error(const platform::net::WsEnd& end);

struct PusherErrorText {
  bool refused = false;  // a lasting refusal: codes 4000 to 4099
  std::string text;
  friend bool operator==(const PusherErrorText&, const PusherErrorText&) = default;
};
PusherErrorText describe_pusher_error(std::optional<std::int64_t> code, std::string_view message);

// How one connection attempt ended; Restart carries no text.
struct SessionEnd {
  enum class Kind { Retry, Refused, Restart };
  Kind kind = Kind::Retry;
  std::string text;

  static SessionEnd retry(std::string text) { return {Kind::Retry, std::move(text)}; }
  static SessionEnd refused(std::string text) { return {Kind::Refused, std::move(text)}; }
  static SessionEnd restart() { return {Kind::Restart, {}}; }
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

}  // namespace quorvel::cloud
