// Small text helpers that must not depend on the process locale: UTF-8 decoding with
// replacement, Unicode white space, and the case mappings our own texts and package names need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::core {

// The bytes as UTF-8 text: every ill-formed sequence (each maximal subpart) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);

// The text without Unicode white space at either end.
std::string_view trim_space(std::string_view text);

// The first `count` characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count);

// Lower-cases ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters; every other
// character is kept. Independent of the process locale.
std::string lower_case(std::string_view text);

// Upper-cases the same scripts as lower_case, with full mappings ("ß" gives "SS"); every other
// character is kept. Independent of the process locale.
std::string upper_case(std::string_view text);

// The first character replaced by its upper-case mapping (which may be longer, as for "ß"),
// the rest kept; covers the same scripts as lower_case.
std::string capitalize_first(std::string_view text);

}  // namespace quorvel::core
