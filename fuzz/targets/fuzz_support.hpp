// What every fuzz target shares: a check that aborts (so the fuzzer keeps the input), and the
// text invariants the targets assert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// The do/while (0) makes the check one statement that takes its semicolon, so it can be the body
// of an if without braces. It aborts whatever NDEBUG says, unlike assert.
#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace quorvel::fuzz {

// The view borrows the fuzzer's buffer and has no terminating NUL, so it must not outlive the call
// or be read as a C string.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The bound is tested before the byte is read, so a sequence cut off at the end of the text is
  // refused and never read past.
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  while (i < s.size()) {
    const unsigned b = at(i);
    // Lead bytes 0x80..0xC1 and 0xF5..0xFF match no branch and end in false; 0xC0 and 0xC1 could
    // only spell values below 0x80 in two bytes.
    if (b < 0x80) {
      i += 1;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF &&
               cont(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(i + 2)) {
      // The second byte carries the special cases: E0 80 80 would be overlong, and ED A0 80 would
      // be the surrogate U+D800.
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4 &&
               cont(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(i + 2) &&
               cont(i + 3)) {
      // F0 90 80 80 is U+10000, the lowest four-byte value, and F4 8F BF BF is U+10FFFF, the
      // highest.
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// The code points of valid UTF-8 text.
inline std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, with no validation. For E2 80 A6, n is 3 and c goes
    // 0x2, 0x80, 0x2026.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// C0 and C1 controls and DEL.
inline bool has_control(std::string_view valid_utf8) {
  // Works on code points because the bytes 0x80..0x9F also occur inside ordinary characters:
  // U+2026 contains the byte 0x80 but is no control.
  for (char32_t c : code_points(valid_utf8))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return false;
}

}  // namespace quorvel::fuzz
