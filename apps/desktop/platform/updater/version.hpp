// Semantic versions (MAJOR.MINOR.PATCH, an optional pre-release after "-" and build metadata
// after "+") and their precedence: the update feed is believed only when it offers a version
// greater than the running one.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated pre-release identifiers; empty for a release.
  std::vector<std::string> pre_release;
  // Build metadata: kept, but no part of the precedence.
  std::string build;
};

// The version written in `text`, or nothing when it is not a semantic version (no leading "v",
// no leading zeros in numbers, no empty identifiers, numbers within 64 bits).
std::optional<Version> parse_version(std::string_view text);

// Precedence: numbers compare numerically; a pre-release ranks below its release; pre-release
// identifiers compare one by one (numbers numerically and below words, words by ASCII order,
// and a longer list above its own prefix). Build metadata is ignored, so "1.0.0+a" and
// "1.0.0+b" are equivalent.
std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace quorvel::platform::updater
