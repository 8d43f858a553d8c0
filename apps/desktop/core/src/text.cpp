#include "text.hpp"

#include <array>
#include <cstdint>

namespace quorvel::core {
namespace {

struct Decoded {
  char32_t cp;       // U+FFFD when the sequence is ill-formed
  std::size_t size;  // bytes taken: the whole sequence, or its maximal ill-formed subpart
  bool valid;
};

// Decodes one sequence at `at` (which must be inside `s`), following the Unicode
// recommendation that each maximal subpart of an ill-formed sequence is one replacement.
Decoded decode_at(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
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
    return {U'\uFFFD', 1, false};
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = at + taken;
    if (i >= s.size()) return {U'\uFFFD', taken, false};
    const std::uint8_t b = byte(i);
    if (b < lo || b > hi) return {U'\uFFFD', taken, false};
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++taken;
  }
  return {cp, taken, true};
}

// The code point that ends just before `end`, when the text there is well-formed.
bool decode_before(std::string_view s, std::size_t end, Decoded& out) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    const Decoded d = decode_at(s, end - len);
    if (d.valid && d.size == len) {
      out = d;
      return true;
    }
  }
  return false;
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

bool in(char32_t cp, char32_t first, char32_t last) {
  return cp >= first && cp <= last;
}

// Pairs laid out as upper, lower, upper, lower, ... starting at an even or an odd code point.
bool alternating(char32_t cp, char32_t first, char32_t last, bool upper_even) {
  return in(cp, first, last) && (((cp % 2) == 0) == upper_even);
}

// Simple lower-case mapping of an upper-case letter; the code point itself otherwise.
char32_t to_lower(char32_t cp) {
  if (in(cp, U'A', U'Z')) return cp + 0x20;
  if (cp < 0xC0) return cp;
  if (in(cp, 0xC0, 0xDE) && cp != 0xD7) return cp + 0x20;
  if (cp == 0x130) return U'i';
  if (cp == 0x178) return 0xFF;
  if (alternating(cp, 0x100, 0x12F, true) || alternating(cp, 0x132, 0x137, true) ||
      alternating(cp, 0x139, 0x148, false) || alternating(cp, 0x14A, 0x177, true) ||
      alternating(cp, 0x179, 0x17E, false))
    return cp + 1;
  if (cp == 0x386) return 0x3AC;
  if (in(cp, 0x388, 0x38A)) return cp + 0x25;
  if (cp == 0x38C) return 0x3CC;
  if (in(cp, 0x38E, 0x38F)) return cp + 0x3F;
  if ((in(cp, 0x391, 0x3AB) && cp != 0x3A2)) return cp + 0x20;
  if (in(cp, 0x400, 0x40F)) return cp + 0x50;
  if (in(cp, 0x410, 0x42F)) return cp + 0x20;
  if (alternating(cp, 0x460, 0x481, true) || alternating(cp, 0x48A, 0x4BF, true) ||
      alternating(cp, 0x4C1, 0x4CE, false) || alternating(cp, 0x4D0, 0x52F, true))
    return cp + 1;
  if (cp == 0x4C0) return 0x4CF;
  return cp;
}

// Upper-case mapping of one code point, appended to `out` (full mapping: "ß" gives "SS").
void append_upper(std::string& out, char32_t cp) {
  const auto one = [&](char32_t u) { append_utf8(out, u); };
  if (in(cp, U'a', U'z')) return one(cp - 0x20);
  if (cp < 0xB5) return one(cp);
  if (cp == 0xB5) return one(0x39C);
  if (cp == 0xDF) return out.append("SS"), void();
  if (in(cp, 0xE0, 0xFE) && cp != 0xF7) return one(cp - 0x20);
  if (cp == 0xFF) return one(0x178);
  if (cp == 0x131) return one(U'I');
  if (cp == 0x149) return out.append("\u02BCN"), void();
  if (cp == 0x17F) return one(U'S');
  if (alternating(cp, 0x100, 0x12F, false) || alternating(cp, 0x132, 0x137, false) ||
      alternating(cp, 0x139, 0x148, true) || alternating(cp, 0x14A, 0x177, false) ||
      alternating(cp, 0x179, 0x17E, true))
    return one(cp - 1);
  if (cp == 0x3AC) return one(0x386);
  if (in(cp, 0x3AD, 0x3AF)) return one(cp - 0x25);
  if (cp == 0x3CC) return one(0x38C);
  if (in(cp, 0x3CD, 0x3CE)) return one(cp - 0x3F);
  if (cp == 0x3C2) return one(0x3A3);
  if (in(cp, 0x3B1, 0x3CB)) return one(cp - 0x20);
  if (in(cp, 0x430, 0x44F)) return one(cp - 0x20);
  if (in(cp, 0x450, 0x45F)) return one(cp - 0x50);
  if (alternating(cp, 0x460, 0x481, false) || alternating(cp, 0x48A, 0x4BF, false) ||
      alternating(cp, 0x4C1, 0x4CE, true) || alternating(cp, 0x4D0, 0x52F, false))
    return one(cp - 1);
  if (cp == 0x4CF) return one(0x4C0);
  one(cp);
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Decoded d = decode_at(bytes, i);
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
    const Decoded d = decode_at(text, begin);
    if (!d.valid || !is_unicode_space(d.cp)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  Decoded d{};
  while (end > begin && decode_before(text, end, d) && is_unicode_space(d.cp)) end -= d.size;
  return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode_at(text, at).size;
  return text.substr(0, at);
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (d.valid)
      append_utf8(out, to_lower(d.cp));
    else
      out.append(text.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string upper_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (d.valid)
      append_upper(out, d.cp);
    else
      out.append(text.substr(i, d.size));
    i += d.size;
  }
  return out;
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  const Decoded d = decode_at(text, 0);
  if (!d.valid) return std::string(text);
  std::string out;
  out.reserve(text.size() + 2);
  append_upper(out, d.cp);
  out.append(text.substr(d.size));
  return out;
}

}  // namespace quorvel::core
