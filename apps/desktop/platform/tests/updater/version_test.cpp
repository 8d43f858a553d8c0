// Semantic versions: what is read, and the order that decides whether the feed offers an update.
#include "updater/version.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::platform::updater {
namespace {

// Checks the two halves of version handling: parse_version splits text into numbers, pre-release
// parts and build text or refuses it, and compare_versions orders the parsed results. Parsing
// comes first throughout, because the comparison takes parsed versions and not strings.
// Pre-release parts affect the order, while build text is kept but ignored.
TEST(Version, ReadsSemanticVersionsOnly) {
  auto v = parse_version("1.22.333-rc.1.x-y+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  // Build text stays one string and may have leading zeros, unlike a numeric pre-release part:
  // 1.2.3-01 is refused below.
  EXPECT_EQ(v->build, "build.007");
  // The largest value of 64 bits. One more, 18446744073709551616, is among the refused texts, so
  // overflow is an error and does not wrap to 0.
  EXPECT_TRUE(parse_version("18446744073709551615.0.0"));
  EXPECT_TRUE(parse_version("0.0.0"));

  for (std::string_view bad :
       {"",         "1",      "1.2",        "1.2.3.4",    "v1.2.3", " 1.2.3",
        "1.2.3 ",   "01.2.3", "1.02.3",     "1.2.03",     "1.2.3-", "1.2.3-rc..1",
        "1.2.3-01", "1.2.3+", "1.2.3+a..b", "1.2.3-rc_1", "1.2.-3", "18446744073709551616.0.0",
        "1.2.3-é",  "+1.2.3", "1.2.3+a+b"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

// Numeric parts compare as numbers, so beta.2 is below beta.11, and they rank below words, so
// 1.0.0-10 is below 1.0.0-alpha. A longer list wins when its start is equal, and a release is
// above its own pre-releases.
TEST(Version, OrdersByPrecedence) {
  // Each is below the next.
  const std::vector<std::string_view> ascending = {"0.0.1",
                                                   "0.1.0",
                                                   "0.9.9",
                                                   "0.10.0",
                                                   "1.0.0-0",
                                                   "1.0.0-1",
                                                   "1.0.0-2",
                                                   "1.0.0-10",
                                                   "1.0.0-alpha",
                                                   "1.0.0-alpha.1",
                                                   "1.0.0-alpha.beta",
                                                   "1.0.0-beta",
                                                   "1.0.0-beta.2",
                                                   "1.0.0-beta.11",
                                                   "1.0.0-rc.1",
                                                   "1.0.0",
                                                   "1.0.1",
                                                   "1.1.0",
                                                   "2.0.0",
                                                   "10.0.0",
                                                   "18446744073709551615.0.0"};
  // Compares every pair and not just neighbours: 21 versions give 210 pairs. This also catches an
  // order that is not transitive.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    for (std::size_t j = i + 1; j < ascending.size(); ++j) {
      auto a = parse_version(ascending[i]);
      auto b = parse_version(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // Both directions are checked, so a comparison that ignores the order of its arguments
      // cannot pass.
      EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less)
          << ascending[i] << " < " << ascending[j];
      EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater)
          << ascending[j] << " > " << ascending[i];
    }
  }
  // Pre-release numbers longer than 64 bits still compare as numbers.
  EXPECT_EQ(compare_versions(*parse_version("1.0.0-99999999999999999999"),
                             *parse_version("1.0.0-100000000000000000000")),
            std::strong_ordering::less);
}

// Covers build text on one side, different text on both sides, and text after a pre-release.
TEST(Version, BuildMetadataDoesNotCount) {
  for (auto [a, b] : {std::pair{"1.0.0", "1.0.0+abc"}, std::pair{"1.0.0+1", "1.0.0+2"},
                      std::pair{"1.0.0-rc.1+x", "1.0.0-rc.1"}}) {
    EXPECT_EQ(compare_versions(*parse_version(a), *parse_version(b)), std::strong_ordering::equal)
        << a << " " << b;
  }
}

}  // namespace
}  // namespace quorvel::platform::updater
