/*
 * Turns site addresses into the allow patterns for the top frame and runs each pattern as a
 * regular expression over sample addresses. Both the exact text of the single pattern and what it
 * lets through are checked.
 */
#include "navigation.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace quorvel::app {
namespace {

TEST(TopFrameRules, AllowOnlyTheSiteOrigin) {
  struct Case {
    std::string site;
    std::string pattern;
    std::vector<std::pair<std::string, bool>> urls;
  };
  for (const auto& c : std::vector<Case>{
           {"https://quorvel.example",
            "^https://quorvel\\.example/",
            {{"https://quorvel.example/library", true},
             {"https://quorvel.example/anything?x#y", true},
             {"https://quorvel.example:8443/library", false},
             {"https://quorvelXexample/library", false},
             {"http://quorvel.example/library", false},
             {"https://quorvel.example.other/library", false},
             {"https://other.example/library", false}}},
           {"https://quorvel.example:443", "^https://quorvel\\.example/", {}},
           {"http://127.0.0.1:4567",
            "^http://127\\.0\\.0\\.1:4567/",
            {{"http://127.0.0.1:4567/g/abc123", true}, {"http://127.0.0.1:45678/", false}}},
       }) {
    auto site = parse_url(c.site);
    ASSERT_TRUE(site);
    auto patterns = top_frame_allow_patterns(*site);
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0], c.pattern);
    std::regex re(patterns[0]);
    for (const auto& [url, allowed] : c.urls) EXPECT_EQ(std::regex_search(url, re), allowed) << url;
  }
}

}  // namespace
}  // namespace quorvel::app
