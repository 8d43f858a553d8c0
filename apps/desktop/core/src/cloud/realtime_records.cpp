/*
 * Translates between the realtime service's JSON and the program's records. Answers to the
 * program's own requests go through strict readers, where one wrongly typed member fails the whole
 * decode. Incoming socket frames go through parse_pusher_frame instead, which has no error path
 * and reports what it found by the kind of the frame. The join frame and the authorisation body
 * are built as JSON here as well, and failures of the socket or the service are worded as short
 * texts.
 */
#include "cloud/realtime_records.hpp"
#include "cloud/record_read.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json_text.hpp"
#include "text/utf8.hpp"

namespace quorvel::cloud {

namespace json = platform::json;
namespace net = platform::net;

namespace {

constexpr std::size_t kMessageMaxChars = 200;

// An integer written without fraction or exponent, within the signed 64-bit range.
std::optional<std::int64_t> as_i64(const nlohmann::json& value) {
  // is_number_integer() is also true for unsigned values, so these are kept out here and
  // range-checked below. Without that, 18446744073709551615 would come back as -1.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Gives none for a negative number and for one held as floating point, so -1 and 30.0 are both
// refused while 30 is taken whether it is stored as signed or unsigned.
std::optional<std::uint64_t> as_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// The result points into `object` and is valid only as long as that object lives. A null pointer
// means the key is absent; a member that is present but null gives a pointer to a null value.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// The outer Result tells whether the reading worked, the inner optional whether there is a
// service, so null is a success that holds none.
json::Result<std::optional<RealtimeConfig>> decode_realtime_config(const json::Value& value) {
  if (value.is_null()) return std::optional<RealtimeConfig>{};
  READ_OR_FAIL(object, json::StrictObject::from(value, "realtime"));
  READ_OR_FAIL(key, object.required_string("key"));
  READ_OR_FAIL(url, object.required_string("wsUrl"));
  return std::optional<RealtimeConfig>{RealtimeConfig{std::move(key), std::move(url)}};
}

namespace {

json::Result<LibraryRealtime> read_library_realtime(const json::StrictObject& object) {
  LibraryRealtime out;
  // An absent member leaves `realtime` empty just as null does; a value that cannot be read fails
  // the whole answer.
  if (const json::Value* realtime = object.find("realtime")) {
    READ_OR_FAIL(config, decode_realtime_config(*realtime));
    out.realtime = std::move(config);
  }
  return out;
}

json::Result<RealtimeAuthResponse> read_realtime_auth_response(const json::StrictObject& object) {
  RealtimeAuthResponse out;
  // Absent is an empty map; null is not an object and fails like any other wrong type.
  const json::Value* member = object.find("auth");
  if (!member) return out;
  READ_OR_FAIL(auth, json::StrictObject::from(*member, "auth"));
  for (const auto& [channel, signature] : auth.value().items()) {
    // One signature that is not a text fails the whole answer, rather than silently leaving its
    // channel out.
    READ_OR_FAIL(text, json::read_string(signature, "auth"));
    out.auth.emplace(channel, std::move(text));
  }
  return out;
}

}  // namespace

json::Result<LibraryRealtime> decode_library_realtime(std::string_view text) {
  return decode_object<LibraryRealtime>(text, &read_library_realtime);
}

json::Value realtime_auth_body(std::string_view socket_id, std::string_view channel) {
  json::Value body = json::Value::object();
  body["socketId"] = std::string(socket_id);
  // Spelled as array() so that the single channel goes out as a list of one: "c" becomes ["c"].
  body["channelNames"] = json::Value::array({std::string(channel)});
  return body;
}

json::Result<RealtimeAuthResponse> decode_realtime_auth_response(std::string_view text) {
  return decode_object<RealtimeAuthResponse>(text, &read_realtime_auth_response);
}

// The frame starts as NotAFrame and its kind is set only in the branches below, after their
// checks, so each early return means NotAFrame.
PusherFrame parse_pusher_frame(std::string_view text) {
  PusherFrame frame;
  // Read with the depth limit, and "data" pointed at rather than copied: a copy of a tree recurses
  // as deep as the peer nested it.
  const auto root = json::parse_json_object(text);
  if (!root) return frame;

  std::string event;
  if (const auto* e = member(*root, "event"); e && e->is_string()) event = e->get<std::string>();
  std::optional<std::string> channel;
  if (const auto* c = member(*root, "channel"); c && c->is_string())
    channel = c->get<std::string>();
  // Gives `data` something lasting to refer to when the member is absent, so the branches need no
  // null check; static, so it is built once.
  static const nlohmann::json kNull;
  const nlohmann::json* data_ptr = member(*root, "data");
  std::optional<nlohmann::json> inner;  // "data" given as the text of an object
  if (data_ptr && data_ptr->is_string()) {
    // "data" may arrive as an object or as a text holding one: {"code":4001} and "{\"code\":4001}"
    // both end as code 4001. A text that is not an object stays a text, and the is_object() tests
    // below then pass it over. `inner` has to outlive `data`, which may refer to it.
    inner = json::parse_json_object(data_ptr->get_ref<const std::string&>());
    if (inner) data_ptr = &*inner;
  }
  const nlohmann::json& data = data_ptr ? *data_ptr : kNull;

  using K = PusherFrameKind;
  if (event.empty()) return frame;
  if (event == "pusher:ping") {
    frame.kind = K::Ping;
  } else if (event == "pusher:pong") {
    frame.kind = K::Pong;
  } else if (event == "pusher:error") {
    frame.kind = K::Error;
    // Still an Error when the details are missing or mistyped; the code is then none and the
    // message empty.
    if (data.is_object()) {
      if (const auto* code = member(data, "code")) frame.code = as_i64(*code);
      if (const auto* m = member(data, "message"); m && m->is_string())
        frame.message =
            std::string(platform::text::first_chars(m->get<std::string>(), kMessageMaxChars));
    }
  } else if (event == "pusher:subscription_error") {
    frame.kind = K::SubscriptionError;
    frame.channel = std::move(channel);
  } else if (event == "pusher:connection_established") {
    // Stricter than the error branch: a connection without a usable socket id is not reported as
    // established.
    if (!data.is_object()) return frame;
    const auto* id = member(data, "socket_id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return frame;
    frame.kind = K::ConnectionEstablished;
    frame.socket_id = id->get<std::string>();
    // A timeout that is negative, fractional or not a number is dropped, and the frame still
    // counts.
    if (const auto* t = member(data, "activity_timeout")) frame.activity_timeout = as_u64(*t);
  } else if (event == "pusher_internal:subscription_succeeded") {
    frame.kind = K::SubscriptionSucceeded;
    frame.channel = std::move(channel);
  } else if (event.starts_with("pusher:") || event.starts_with("pusher_internal:")) {
    // Has to come after the exact names, which share these prefixes. It keeps protocol events
    // unknown to this code from passing as channel events.
    frame.kind = K::Ignored;
  } else {
    frame.kind = K::ChannelEvent;
    frame.event = std::move(event);
    frame.channel = std::move(channel);
  }
  return frame;
}

std::string pusher_join_frame(std::string_view signature, std::string_view channel) {
  // nlohmann::json keeps members in sorted key order, as the frame needs.
  nlohmann::json frame = {
      {"data", {{"auth", std::string(signature)}, {"channel", std::string(channel)}}},
      {"event", "pusher:subscribe"},
  };
  return json::dump_json(frame);
}

std::string describe_ws_error(const net::WsConnectError& error) {
  using K = net::WsConnectErrorKind;
  switch (error.kind) {
    case K::io:
      // A zero error code converts to false, and its message would read like a success, so the
      // general text stands in for it.
      return error.code ? error.code.message() : std::string("the WebSocket failed");
    case K::tls:
      return "the TLS handshake failed";
    case K::declined:
      return fmt::format("the service answered {}", error.status);
    case K::handshake:
      return error.text.empty() ? std::string("the WebSocket failed") : error.text;
    case K::timeout:
    case K::invalid:
    case K::cancelled:
      // These kinds have no detail to show and share the general text after the switch.
      break;
  }
  return "the WebSocket failed";
}

std::string describe_ws_error(const net::WsEnd& end) {
  using K = net::WsEndKind;
  switch (end.kind) {
    case K::closed:
    case K::end_of_stream:
    case K::already_closed:
      return "the connection closed";
    case K::io:
      return end.code ? end.code.message() : std::string("the WebSocket failed");
    case K::tls:
      return "the TLS handshake failed";
    case K::protocol:
      return end.text.empty() ? std::string("the WebSocket failed") : end.text;
    case K::too_big:
    case K::other:
    case K::cancelled:
      break;
  }
  return "the WebSocket failed";
}

// Without a code the message is left out too. Code 4001 with "no app" gives refused and "the
// service refused (4001 no app)"; code 4100 with an empty message gives not refused and "the
// service refused (4100)".
PusherErrorText describe_pusher_error(std::optional<std::int64_t> code, std::string_view message) {
  if (!code) return {false, "the service refused"};
  const bool refused = *code >= 4000 && *code <= 4099;
  if (message.empty()) return {refused, fmt::format("the service refused ({})", *code)};
  return {refused, fmt::format("the service refused ({} {})", *code, message)};
}

}  // namespace quorvel::cloud
