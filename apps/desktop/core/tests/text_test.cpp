/*
 * Table checks of two text helpers, capitalize_first and lower_case, on ASCII and on accented,
 * Greek, Cyrillic and Chinese text.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorvel::core {
namespace {

TEST(CoreErrorText, CapitalizeFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"the Vantle", "The Vantle"},
      {"The Vantle", "The Vantle"},
      {"1 thing", "1 thing"},
      {"\u00e9t\u00e9", "\u00c9t\u00e9"},
      {"\u00dfe", "SSe"},
      {"\u00ff", "\u0178"},
      {"\u0142\u00f3d\u017a", "\u0141\u00f3d\u017a"},
      {"\u03c9mega", "\u03a9mega"},
      {"\u044f\u0431", "\u042f\u0431"},
      {"\u0131x", "Ix"},
      {"\u4e2d\u6587", "\u4e2d\u6587"},
      {"\xff rest", "\xff rest"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(capitalize_first(in), out) << in;
}

TEST(TextHelpers, LowerCase) {
  EXPECT_EQ(lower_case("Com.Example.GAME"), "com.example.game");
  EXPECT_EQ(lower_case("\u00c9\u0130\u03a3\u0416\u0178"), "\u00e9i\u03c3\u0436\u00ff");
}

}  // namespace
}  // namespace quorvel::core
