/*
 * Parses semantic versions and orders them by precedence, which decides whether a release counts
 * as newer. Parsing cuts the text from the right, build part first, then pre-release, then the
 * three numbers, and one bad part rejects the whole text. Comparison relies on the parser having
 * refused leading zeros.
 */
#include "updater/version.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace quorvel::platform::updater {
namespace {

using text::is_alnum;
using text::is_digit;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool is_identifier(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

// Refuses "01" but takes "0"; a value beyond 64 bits gives none instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
      return std::nullopt;
  }
  return value;
}

// Keeps empty parts, so "a..b" gives three and an empty text gives one. The callers' checks then
// refuse them, as in "1.0.0-".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers have no leading zeros, so a longer one is the larger.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_num = all_digits(a);
  const bool b_num = all_digits(b);
  if (a_num && b_num) {
    // Compares digits without converting them, so their length is unlimited: "9" is below "10" by
    // length, and "10" below "12" by text.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens.
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  Version version;
  // Must come before the search for "-", because a build part may contain hyphens: "1.0.0+a-b" has
  // no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto part : split_dots(build)) {
      if (!is_identifier(part)) return std::nullopt;
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Cuts at the first hyphen; later ones belong to the identifiers, as in "1.0.0-x-y".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(part)) return std::nullopt;
      if (all_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]);
  auto minor = parse_number(core[1]);
  auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // true orders above false, so 1.0.0 is greater than 1.0.0-rc.1. The build part is not compared
  // at all: 1.0.0+1 equals 1.0.0+2.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list wins: "alpha" is below "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace quorvel::platform::updater
