/*
 * Decodes, checks, repairs and trims UTF-8, with decode_utf8 as the one place that judges a
 * sequence. It takes at least one byte even from ill-formed input and never reads past the text,
 * so the loops that advance by its size end and stay in bounds. Trimming backwards reuses it by
 * trying start positions before the end.
 */
#include "text/utf8.hpp"

#include <cstdint>

namespace quorvel::platform::text {
namespace {

bool in(char32_t cp, char32_t first, char32_t last) {
  return cp >= first && cp <= last;
}

// The code point that ends just before `end`, when the text there is well-formed.
bool decode_before(std::string_view s, std::size_t end, Utf8Char& out) {
  // A sequence has at most four bytes. For C3 A9, length 1 sees a lone continuation byte and
  // fails; length 2 decodes both bytes.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const Utf8Char d = decode_utf8(s, end - len);
    // The size must match too: a shorter valid character starting there would leave bytes between
    // it and the end.
    if (d.valid && d.size == len) {
      out = d;
      return true;
    }
  }
  return false;
}

}  // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t at) {
  // Plain char may be signed; unsigned bytes keep the range checks below correct above 0x7F.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  // The range allowed for the next byte. Only the second byte is ever narrowed: E0 and F0 raise
  // the floor against overlong forms, ED lowers the ceiling to exclude surrogates, and F4 stops at
  // U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or anything above F4 cannot start a sequence and is taken
    // alone.
    return {U'\uFFFD', 1, false};
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = at + taken;
    if (i >= s.size()) return {U'\uFFFD', taken, false};
    const std::uint8_t b = byte(i);
    // The byte that does not fit is left for the next call: E2 82 41 gives one ill-formed
    // character of size 2, then "A".
    if (b < lo || b > hi) return {U'\uFFFD', taken, false};
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++taken;
  }
  return {cp, taken, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char d = decode_utf8(bytes, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // A first estimate only: one bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Char d = decode_utf8(bytes, i);
    if (d.valid)
      out.append(bytes.substr(i, d.size));
    else
      out.append("\uFFFD");
    i += d.size;
  }
  return out;
}

bool is_unicode_space(char32_t cp) {
  return in(cp, 0x09, 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         in(cp, 0x2000, 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char d = decode_utf8(text, begin);
    // An ill-formed sequence counts as content and stops the trimming.
    if (!d.valid || !is_unicode_space(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  Utf8Char d{};
  while (end > begin && decode_before(text, end, d) && is_unicode_space(d.cp)) end -= d.size;
  return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  // Cuts only between characters, and returns the whole text when it has fewer than `count`.
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode_utf8(text, at).size;
  return text.substr(0, at);
}

}  // namespace quorvel::platform::text
