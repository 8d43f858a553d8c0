// UTF-8 decoding with replacement, Unicode white space and cutting by characters, independent
// of the process locale. Peers send bytes that claim to be UTF-8; these never throw on them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::platform::text {

struct Utf8Char {
  char32_t cp;       // U+FFFD when the sequence is ill-formed
  std::size_t size;  // bytes taken: the whole sequence, or its maximal ill-formed subpart
  bool valid;
};

// The sequence at `at` (which must be inside `text`). Each maximal subpart of an ill-formed
// sequence counts as one character, as the Unicode recommendation for replacement has it.
Utf8Char decode_utf8(std::string_view text, std::size_t at);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Whether the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text: every ill-formed sequence (each maximal subpart) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

// The first `count` characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

}  // namespace quorvel::platform::text
