// "settings.json": a record that reads is written and reads back equal, and its text is stable.
#include "settings.hpp"
#include "fuzz_support.hpp"

using namespace quorvel::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto stored = parse_stored(quorvel::fuzz::as_text(data, size));
  if (!stored) {
    // The error names the fault without quoting the file.
    FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(stored.error()));
    FUZZ_CHECK(!quorvel::fuzz::has_control(stored.error()));
    return 0;
  }
  const std::string written = stored_text(*stored);
  auto again = parse_stored(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *stored);
  FUZZ_CHECK(stored_text(*again) == written);
  return 0;
}
