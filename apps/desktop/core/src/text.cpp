/*
 * Maps letter case by walking UTF-8 text one code point at a time. A shared loop decodes each
 * character, gives valid ones to a mapper that appends its result, and copies undecodable bytes
 * through. Lower-casing is one code point to one, while upper-casing appends to the output because
 * one character can become two. Both mappers are ladders of range tests where the first match
 * returns, so special cases must stand before the ranges that contain them.
 */
#include "text.hpp"

#include "text/utf8.hpp"

namespace quorvel::core {
namespace {

using platform::text::append_utf8;
using platform::text::decode_utf8;
using platform::text::Utf8Char;

bool in(char32_t cp, char32_t first, char32_t last) {
  return cp >= first && cp <= last;
}

// Pairs laid out as upper, lower, upper, lower, ... starting at an even or an odd code point.
bool alternating(char32_t cp, char32_t first, char32_t last, bool upper_even) {
  // Picks one half of the pairs: 0x100 matches with upper_even true, 0x101 with false. The
  // upper-case mapper finds lower-case letters by passing the opposite flag.
  return in(cp, first, last) && (((cp % 2) == 0) == upper_even);
}

// Simple lower-case mapping of an upper-case letter; the code point itself otherwise.
char32_t to_lower(char32_t cp) {
  if (in(cp, U'A', U'Z')) return cp + 0x20;
  if (cp < 0xC0) return cp;
  // 0xD7 is the multiplication sign, which sits among the letters and has no case.
  if (in(cp, 0xC0, 0xDE) && cp != 0xD7) return cp + 0x20;
  if (cp == 0x130) return U'i';
  if (cp == 0x178) return 0xFF;
  // The parity flips at 0x139 and 0x179 because 0x138 and 0x178 have no neighbour as partner.
  // 0x141 is odd, matches the third range and gives 0x142.
  if (alternating(cp, 0x100, 0x12F, true) || alternating(cp, 0x132, 0x137, true) ||
      alternating(cp, 0x139, 0x148, false) || alternating(cp, 0x14A, 0x177, true) ||
      alternating(cp, 0x179, 0x17E, false))
    return cp + 1;
  if (cp == 0x386) return 0x3AC;
  // Accented Greek capitals are not at the usual distance of 0x20: 0x388 + 0x25 is 0x3AD.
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
  // One character becomes two here, an apostrophe letter and N, so the result can be longer than
  // the input.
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
  // Final sigma shares its capital with 0x3C3. Left to the next range it would become 0x3A2, which
  // is no letter.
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

// Each valid character written by `append`; bytes that are not UTF-8 are kept as they are.
template <class Append>
std::string map_chars(std::string_view text, Append append) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char d = decode_utf8(text, i);
    if (d.valid)
      append(out, d.cp);
    else
      out.append(text.substr(i, d.size));
    // Advances by the bytes read, not by those written, since a mapping may change the length.
    i += d.size;
  }
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  return map_chars(text, [](std::string& out, char32_t cp) { append_utf8(out, to_lower(cp)); });
}

std::string upper_case(std::string_view text) {
  return map_chars(text, append_upper);
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  const Utf8Char d = decode_utf8(text, 0);
  if (!d.valid) return std::string(text);
  std::string out;
  // Room for a first character that grows, so that the copy of the rest need not reallocate.
  out.reserve(text.size() + 2);
  append_upper(out, d.cp);
  out.append(text.substr(d.size));
  return out;
}

}  // namespace quorvel::core
