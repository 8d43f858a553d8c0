// The realtime records from the cloud: where the service is, and the channel authorisation.
#include "cloud/realtime_records.hpp"
#include "fuzz_support.hpp"

using namespace quorvel::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (auto library = decode_library_realtime(text); library && library->realtime) {
    FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(library->realtime->wsUrl));
  }
  if (auto auth = decode_realtime_auth_response(text)) {
    for (const auto& [channel, signature] : auth->auth) {
      // What is read is what the join frame then carries, unchanged.
      const PusherFrame join = parse_pusher_frame(pusher_join_frame(signature, channel));
      FUZZ_CHECK(join.kind == PusherFrameKind::Ignored);
    }
  }
  return 0;
}
