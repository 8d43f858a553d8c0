// The update-watch file: what reads is written and reads back equal, and its text is stable.
#include "agent/update_watch.hpp"
#include "fuzz_support.hpp"

using namespace quorvel::agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = parse_agent_file(quorvel::fuzz::as_text(data, size));
  if (!file) return 0;
  const std::string written = serialize_agent_file(*file);
  FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(written));
  auto again = parse_agent_file(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *file);
  FUZZ_CHECK(serialize_agent_file(*again) == written);
  return 0;
}
