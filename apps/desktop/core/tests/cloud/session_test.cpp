/*
 * Checks the parts of session handling that need neither a cloud nor a store. Expiry arithmetic
 * has to clamp at the int64 limits, the two stored records must turn into one exact JSON text and
 * read back equal, and a token pair is decoded strictly. The decoding tests feed text to
 * `parse_token_pair` and look at the error string, which has to name the problem without repeating
 * any of the input. The tests share no state, so their order does not matter.
 */
#include "cloud/session.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Saturation, ExpiryArithmeticNeverOverflows) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_sub(5, 3), 2);
  EXPECT_EQ(saturating_sub(min, 1), min);
  // Only 5 above the lowest value, so taking away a present-day millisecond clock reading must
  // stop at the floor instead of wrapping to a large positive number.
  EXPECT_EQ(saturating_sub(min + 5, 1'700'000'000'000), min);
  EXPECT_EQ(saturating_sub(max, -1), max);
  // The exact result would be 2^63, one more than an int64 can hold, so it clamps to the maximum.
  EXPECT_EQ(saturating_sub(0, min), max);
  EXPECT_GT(unix_now_ms(), 1'600'000'000'000);
}

TEST(SessionRecords, AreWrittenCompactInTheirKeyOrder) {
  EXPECT_EQ(session_json({"r1", 5, "s1", "u1"}),
            R"({"refreshToken":"r1","refreshTokenExpiresAt":5,"sessionId":"s1","userId":"u1"})");
  EXPECT_EQ(access_token_json({"a1", -7}), R"({"accessToken":"a1","accessTokenExpiresAt":-7})");
  auto session = parse_stored_session(session_json({"r1", 5, "s1", "u1"}));
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, (StoredSession{"r1", 5, "s1", "u1"}));
  auto access = parse_access_token(access_token_json({"a1", -7}));
  ASSERT_TRUE(access);
  EXPECT_EQ(*access, (AccessToken{"a1", -7}));
}

// A TokenPair with one member replaced (or removed, with a null replacement text).
std::string pair_with(const std::string& key, std::optional<std::string> value) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"accessToken", R"("acc")"},  {"accessTokenExpiresAt", "1700000000000"},
      {"refreshToken", R"("ref")"}, {"refreshTokenExpiresAt", "1800000000000"},
      {"sessionId", R"("sess")"},   {"user", R"({"id":"user-1"})"},
  };
  std::string out = "{";
  bool replaced = false;
  for (const auto& [k, v] : members) {
    // An empty key matches no member, so `pair_with("", std::nullopt)` yields the plain valid
    // pair.
    if (k == key) replaced = true;
    if (k == key && !value) continue;
    // Anything beyond the opening brace means a member was already written. Testing the length
    // rather than the index keeps the commas right when the first member is left out.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + (k == key ? *value : v);
  }
  // A key outside the table, such as "extra", is appended as a seventh member.
  if (!replaced && value) out += ",\"" + key + "\":" + *value;
  return out + "}";
}

TEST(TokenPairDecoding, StrictTable) {
  auto ok = parse_token_pair(pair_with("", std::nullopt));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (TokenPair{"acc", 1700000000000, "ref", 1800000000000, "sess", {"user-1"}}));

  struct Case {
    std::string text;
    std::string error_part;  // empty: decodes
  };
  // Expiries must be written as plain integers within int64: 1700000000000.0 is refused although
  // its value is whole, and 9223372036854775808 is one too many while 9223372036854775807 decodes.
  // Negative values pass, and unknown members are ignored, but a repeated one is an error.
  const std::vector<Case> cases = {
      {pair_with("sessionId", std::nullopt), "missing field `sessionId`"},
      {pair_with("user", "{}"), "missing field `id`"},
      {pair_with("user", "null"), "user"},
      {pair_with("accessToken", "null"), "accessToken"},
      {pair_with("accessToken", "5"), "accessToken"},
      {pair_with("accessTokenExpiresAt", "1.5e12"), "accessTokenExpiresAt"},
      {pair_with("accessTokenExpiresAt", "1700000000000.0"), "accessTokenExpiresAt"},
      {pair_with("accessTokenExpiresAt", "9223372036854775808"), "accessTokenExpiresAt"},
      {pair_with("accessTokenExpiresAt", R"("1700000000000")"), "accessTokenExpiresAt"},
      {pair_with("accessTokenExpiresAt", "-5"), ""},
      {pair_with("accessTokenExpiresAt", "9223372036854775807"), ""},
      {pair_with("extra", R"({"ignored":[1,2]})"), ""},
      {R"({"accessToken":"a","accessToken":"b"})", "duplicate field `accessToken`"},
      {pair_with("", std::nullopt) + " x", "trailing"},
      {pair_with("", std::nullopt) + " {}", "trailing"},
      {"null", "null"},
      {"[]", "array"},
      {"", "end of JSON"},
  };
  for (const auto& c : cases) {
    auto pair = parse_token_pair(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(pair) << c.text << ": " << pair.error();
    } else {
      // Stops here on an unexpected success, because `error()` may not be read from a result that
      // holds a value.
      ASSERT_FALSE(pair) << c.text;
      EXPECT_THAT(pair.error(), HasSubstr(c.error_part)) << c.text;
    }
  }
}

TEST(TokenPairDecoding, NoFailureQuotesTheAnswer) {
  // Each text breaks in a different way with the marker close to the fault: a missing comma, a
  // bare word, trailing text, an unclosed string and a number too large. A parser message that
  // quoted its surroundings would show the marker.
  const std::vector<std::string> answers = {
      R"({"accessToken":"SECRET-TOKEN-1" "refreshToken":"x"})",
      R"({"accessToken":"SECRET-TOKEN-1","accessTokenExpiresAt":SECRET})",
      R"({"refreshToken":"SECRET-TOKEN-1"} trailing-SECRET)",
      "\"SECRET-TOKEN-1",
      R"({"accessToken":"SECRET-TOKEN-1","accessTokenExpiresAt":99999999999999999999999})",
  };
  for (const auto& text : answers) {
    auto pair = parse_token_pair(text);
    ASSERT_FALSE(pair) << text;
    EXPECT_THAT(pair.error(), Not(HasSubstr("SECRET"))) << pair.error();
  }
}

}  // namespace
}  // namespace quorvel::cloud
