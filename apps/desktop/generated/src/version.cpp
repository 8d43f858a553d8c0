/*
 * Reads a version strictly from left to right, one dot-separated part per round, and gives up at
 * the first part that does not fit.
 */
#include "generated/version.hpp"

#include <array>

#include "text/ascii.hpp"

namespace quorvel::app {
namespace {

// 1 to 9 ASCII digits: always fits in 32 bits.
std::optional<std::uint32_t> parse_part(std::string_view part) {
  if (part.empty() || part.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : part) {
    if (!platform::text::is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
  text = platform::text::trim_ascii(text);
  std::array<std::uint32_t, 3> parts{};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto value = parse_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

}  // namespace quorvel::app
