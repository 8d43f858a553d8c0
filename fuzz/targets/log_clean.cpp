// The log's cleaning of a message, on messages up to 64 KiB so that a pattern slower than linear
// shows as a hang: what is written is valid UTF-8 on one line, trimmed and cut.
#include <algorithm>

#include "fuzz_support.hpp"
#include "log.hpp"

using namespace quorvel::app;
using namespace quorvel::fuzz;

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void check_line(const std::string& line) {
  FUZZ_CHECK(is_valid_utf8(line));
  FUZZ_CHECK(!has_control(line));
  const std::u32string chars = code_points(line);
  if (!chars.empty()) FUZZ_CHECK(!is_space(chars.front()) && !is_space(chars.back()));
  if (chars.size() > kLogMaxChars) {
    // Only a cut message is longer, and then by its "…(+N more)" alone.
    const std::string_view tail(line);
    FUZZ_CHECK(tail.ends_with(" more)"));
    FUZZ_CHECK(tail.find("\xE2\x80\xA6(+") != std::string_view::npos);
    FUZZ_CHECK(chars.size() <= kLogMaxChars + 32);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = as_text(data, std::min<std::size_t>(size, 64 * 1024));
  check_line(clean_log_message(text));
  const std::string pairs = redact_query(text);
  FUZZ_CHECK(is_valid_utf8(pairs));
  return 0;
}
