// One incoming Pusher-protocol text frame (at most 64 KiB, the socket's cap).
#include "cloud/realtime_records.hpp"
#include "fuzz_support.hpp"
#include "json/json_text.hpp"

using namespace quorvel::cloud;
using K = PusherFrameKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const PusherFrame frame = parse_pusher_frame(quorvel::fuzz::as_text(data, size));
  if (frame.kind != K::ConnectionEstablished) {
    FUZZ_CHECK(frame.socket_id.empty() && !frame.activity_timeout);
  } else {
    FUZZ_CHECK(!frame.socket_id.empty());
  }
  if (frame.kind != K::Error) FUZZ_CHECK(!frame.code && frame.message.empty());
  FUZZ_CHECK(quorvel::fuzz::code_points(frame.message).size() <= 200);
  if (frame.kind != K::ChannelEvent) FUZZ_CHECK(frame.event.empty());

  // A channel event written back as a frame reads as the same event on the same channel.
  if (frame.kind == K::ChannelEvent) {
    nlohmann::ordered_json again = {{"event", frame.event}};
    if (frame.channel) again["channel"] = *frame.channel;
    const PusherFrame read = parse_pusher_frame(quorvel::platform::json::dump_json(again));
    FUZZ_CHECK(read.kind == K::ChannelEvent);
    FUZZ_CHECK(read.event == frame.event && read.channel == frame.channel);
  }
  return 0;
}
