// The log's cleaning of a message, on messages up to 64 KiB so that a pattern slower than linear
// shows as a hang: what is written is valid UTF-8 on one line, trimmed and cut.
#include <algorithm>
#include <map>
#include <vector>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

// Every match of `pattern` in `text`, as (begin, end).
std::vector<std::pair<std::size_t, std::size_t>> matches(const char* pattern,
                                                         const std::string& text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  static thread_local std::map<const char*, pcre2_code*> compiled;
  pcre2_code*& code = compiled[pattern];
  if (!code) {
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    FUZZ_CHECK(code != nullptr);
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  std::vector<std::pair<std::size_t, std::size_t>> out;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  for (PCRE2_SIZE start = 0; start <= text.size();) {
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                               0, data, nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* v = pcre2_get_ovector_pointer(data);
    out.emplace_back(v[0], v[1]);
    start = v[1] > v[0] ? v[1] : v[1] + 1;
  }
  pcre2_match_data_free(data);
  return out;
}

// What the line shows passes the secret patterns: no bearer token, no secret JSON value in clear.
void check_secrets(const std::string& line) {
  FUZZ_CHECK(matches(R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)re", line).empty());
  for (
      auto [begin, end] : matches(
          R"re((?i)"(token|accessToken|access_token|refreshToken|refresh_token|deviceCode|device_code|userCode|user_code|pairingCode|pairing_code|password|secret)"\s*:\s*"[^"]*")re",
          line)) {
    FUZZ_CHECK(std::string_view(line).substr(begin, end - begin).ends_with("\"<redacted>\""));
  }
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
  const std::string line = clean_log_message(text);
  check_line(line);
  check_secrets(line);
  const std::string pairs = redact_query(text);
  FUZZ_CHECK(is_valid_utf8(pairs));
  return 0;
}
