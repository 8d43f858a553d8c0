// Links handed to the program: a link that reads is written and reads back equal.
#include "fuzz_support.hpp"
#include "links.hpp"

using namespace quorvel::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = quorvel::fuzz::as_text(data, size);
  if (auto link = parse_deep_link(text)) {
    const std::string written = deep_link_text(*link);
    FUZZ_CHECK(written.size() <= kMaxLinkBytes);
    auto again = parse_deep_link(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->kind == link->kind && again->argument == link->argument);
    FUZZ_CHECK(deep_link_text(*again) == written);
  }
  std::vector<std::string> args{"quorvel", std::string(text)};
  if (auto found = first_link_argument(args)) FUZZ_CHECK(*found == args[1]);
  return 0;
}
