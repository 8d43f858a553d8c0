// The session's keyring entries and the cloud's token answer: a record that reads is written and
// reads back equal.
#include "cloud/session.hpp"
#include "fuzz_support.hpp"

using namespace quorvel::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (auto session = parse_stored_session(text)) {
    auto again = parse_stored_session(session_json(*session));
    FUZZ_CHECK(again.has_value() && *again == *session);
  }
  if (auto access = parse_access_token(text)) {
    auto again = parse_access_token(access_token_json(*access));
    FUZZ_CHECK(again.has_value() && *again == *access);
  }
  if (auto pair = parse_token_pair(text)) FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(pair->user.id));
  return 0;
}
