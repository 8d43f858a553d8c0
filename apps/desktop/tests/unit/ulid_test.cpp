/*
 * Runs is_ulid over a table of accepted and refused texts: lower case, 25 or 27 characters, the
 * letters I, L, O and U, a hyphen and an empty text are refused.
 */
#include "ulid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::app {
namespace {

TEST(Ulid, UpperCaseCrockfordOfTwentySixCharacters) {
  struct Case {
    std::string text;
    bool ulid;
  };
  for (const auto& c : std::vector<Case>{
           {"01HZY3K5N8Q2W7E4R6T9Y1V3BC", true},
           {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
           {"01hzy3k5n8q2w7e4r6t9y1v3bc", false},
           {"01HZY3K5N8Q2W7E4R6T9Y1V3B", false},
           {"01HZY3K5N8Q2W7E4R6T9Y1V3BCD", false},
           {"01HZY3K5N8Q2W7E4R6T9Y1V3BI", false},
           {"01HZY3K5N8Q2W7E4R6T9Y1V3BL", false},
           {"01HZY3K5N8Q2W7E4R6T9Y1V3BO", false},
           {"01HZY3K5N8Q2W7E4R6T9Y1V3BU", false},
           {"01HZY3K5N8Q2W7E4R6T9Y1V3B-", false},
           {"", false},
       }) {
    // The text is streamed so that a failure names its row.
    EXPECT_EQ(is_ulid(c.text), c.ulid) << c.text;
  }
}

}  // namespace
}  // namespace quorvel::app
