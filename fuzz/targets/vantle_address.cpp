// The Vantle address parser: an address that reads is written and reads back equal.
#include "fuzz_support.hpp"
#include "vantle/address.hpp"

using namespace quorvel::vantle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  auto address = parse_vantle_address(text);
  if (address) {
    const std::string written = fmt_host_port(*address);
    FUZZ_CHECK(quorvel::fuzz::is_valid_utf8(written) && !quorvel::fuzz::has_control(written));
    auto again = parse_vantle_address(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *address);
    FUZZ_CHECK(fmt_host_port(*again) == written);
    if (const auto* name = std::get_if<NameHost>(&address->host)) {
      FUZZ_CHECK(!name->name.empty() && name->name.back() != '.');
      for (char c : name->name) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    }
  }
  for (bool loopback : {false, true}) {
    auto checked = check_vantle_address(loopback, text);
    // The local-network check only ever narrows what the parser takes.
    if (checked) FUZZ_CHECK(address.has_value() && *checked == *address);
  }
  return 0;
}
