/*
 * Folds, compares, trims and hex-encodes byte strings. Case folding goes through to_lower one byte
 * at a time, so UTF-8 bytes outside ASCII compare exactly.
 */
#include "text/ascii.hpp"

namespace quorvel::platform::text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: byte 0xAF gives "a", then "f".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim_ascii(std::string_view text, std::string_view set) {
  const auto begin = text.find_first_not_of(set);
  // When every byte is in the set, the result is an empty view at the text's end. Otherwise "  ab
  // " gives begin 2, end 3, length 2.
  if (begin == std::string_view::npos) return text.substr(text.size());
  const auto end = text.find_last_not_of(set);
  return text.substr(begin, end - begin + 1);
}

}  // namespace quorvel::platform::text
