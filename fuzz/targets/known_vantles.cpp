// The known-Vantles file: a list that reads is written and reads back equal.
#include "fuzz_support.hpp"
#include "vantle/known.hpp"

using namespace quorvel::vantle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = parse_known_vantles(quorvel::fuzz::as_text(data, size));
  if (!list) return 0;
  const std::string written = serialize_known_vantles(*list);
  FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(written));
  auto again = parse_known_vantles(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *list);
  FUZZ_CHECK(serialize_known_vantles(*again) == written);
  for (const auto& entry : *list) {
    // find_known_entry must find every entry by its own fingerprint.
    FUZZ_CHECK(find_known_entry(*list, entry.fingerprint, std::nullopt).has_value());
  }
  return 0;
}
