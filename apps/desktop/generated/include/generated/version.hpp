// Version triples: the program's own version and the release manifest's minimum.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::app {

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

// "major.minor.patch" after trimming blanks at both ends; each part is 1 to 9 ASCII
// digits and nothing else. Anything else gives nothing.
std::optional<VersionTriple> parse_version_triple(std::string_view text);

}  // namespace quorvel::app
