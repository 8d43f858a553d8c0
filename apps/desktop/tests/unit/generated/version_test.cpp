/*
 * Checks that parse_version_triple turns text into three numbers or into nothing, and that triples
 * compare number by number from the left. Blanks round the text are accepted but not inside it,
 * and a first number may have nine digits but not ten.
 */
#include "generated/version.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel::app {
namespace {

TEST(VersionTriple, Parsing) {
  struct Case {
    const char* text;
    std::optional<VersionTriple> triple;
  };
  const Case cases[] = {
      {"0.1.31", VersionTriple{0, 1, 31}},
      {" 0.2.0\t", VersionTriple{0, 2, 0}},
      {"123456789.0.1", VersionTriple{123456789, 0, 1}},
      {"1234567890.0.1", std::nullopt},
      {"1.2", std::nullopt},
      {"0.1.x", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"+1.2.3", std::nullopt},
      {"1.2.3 ", VersionTriple{1, 2, 3}},
      {"1. 2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.triple) << c.text;
  EXPECT_LT(*parse_version_triple("0.1.31"), *parse_version_triple("0.2.0"));
  EXPECT_LT(*parse_version_triple("0.1.30"), *parse_version_triple("0.1.31"));
  EXPECT_FALSE(*parse_version_triple("0.1.31") < *parse_version_triple("0.1.31"));
  // The first number decides: 1 beats 0 although 9 and 99 exceed the zeros.
  EXPECT_LT(*parse_version_triple("0.9.99"), *parse_version_triple("1.0.0"));
}

}  // namespace
}  // namespace quorvel::app
