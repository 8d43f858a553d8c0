// ASCII character classes, case folding and trimming, independent of the process locale: for
// protocol text (schemes, host names, header names, tokens) that compares without regard to
// ASCII case. Unicode text goes through utf8.hpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::platform::text {

// C's white space: blank, tab, newline, carriage return, form feed, vertical tab.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";
// HTTP's optional white space: blank and tab.
inline constexpr std::string_view kBlanks = " \t";

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
constexpr bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
constexpr bool is_alpha(char c) {
  return is_upper(c) || is_lower(c);
}
constexpr bool is_alnum(char c) {
  return is_alpha(c) || is_digit(c);
}
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char to_lower(char c) {
  return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with A to Z lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

// The bytes as lower-case hexadecimal, two digits each (digests, signatures).
std::string hex_lower(const unsigned char* bytes, std::size_t size);

// Equal once A to Z are lowered on both sides.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` begins with `prefix`, compared as ascii_iequals does.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// The text without the bytes of `set` at either end.
std::string_view trim_ascii(std::string_view text, std::string_view set = kAsciiSpace);

}  // namespace quorvel::platform::text
