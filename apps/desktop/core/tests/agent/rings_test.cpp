// The asks as the cloud lists them: the purpose read from any value, the required keys, and the
// faults that make the whole answer unreadable.
#include <string>

#include <gtest/gtest.h>

#include "agent/rings.hpp"

namespace quorvel::agent_test {
namespace {

using agent::AskPurpose;
using agent::decode_ask_items;

// Builds a one-ask answer that lacks until, so members must supply it for the ask to be readable.
// The text lands last in the object, after a comma, and must not end with one itself.
std::string ask_with(std::string_view members) {
  return std::string(R"({"items":[{"ask":"a1","appId":"app-1","packageName":"com.example.game",)"
                     R"("code":"0123456789abcdef0123456789abcdef","vantles":["v1","v2"],)") +
         std::string(members) + "}]}";
}

TEST(AskItems, ReadsAnAskWithEveryKey) {
  const auto items = decode_ask_items(ask_with(R"("until":1700000000000,"purpose":"feedback")"));
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->items.size(), 1u);
  const agent::UpdateRing& ask = items->items[0];
  EXPECT_EQ(ask.ask, "a1");
  EXPECT_EQ(ask.purpose, AskPurpose::feedback);
  EXPECT_EQ(ask.appId, "app-1");
  EXPECT_EQ(ask.packageName, "com.example.game");
  EXPECT_EQ(ask.code, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(ask.vantles, (std::vector<std::string>{"v1", "v2"}));
  // The value needs more than 32 bits, so a narrower field would show up here.
  EXPECT_EQ(ask.until, 1700000000000);
}

// The purpose never makes an ask unreadable, in contrast to the required keys: a value of the
// wrong type becomes other.
TEST(AskItems, ThePurposeIsReadFromAnyValue) {
  struct Case {
    // A text that is present ends with its own comma, because until is appended right after it.
    std::string purpose;  // the member's text, empty for none
    AskPurpose expected;
  };
  // A missing key means update, but a null one means other, so the two must not be treated alike.
  // The match is exact: "Feedback" with a capital is other as well.
  const std::vector<Case> cases = {
      {"", AskPurpose::update},
      {R"("purpose":"update",)", AskPurpose::update},
      {R"("purpose":"feedback",)", AskPurpose::feedback},
      {R"("purpose":"Feedback",)", AskPurpose::other},
      {R"("purpose":"",)", AskPurpose::other},
      {R"("purpose":1,)", AskPurpose::other},
      {R"("purpose":null,)", AskPurpose::other},
      {R"("purpose":{"word":"update"},)", AskPurpose::other},
  };
  for (const Case& c : cases) {
    const auto items = decode_ask_items(ask_with(c.purpose + R"("until":5)"));
    ASSERT_TRUE(items) << c.purpose << ": " << items.error();
    EXPECT_EQ(items->items.at(0).purpose, c.expected) << c.purpose;
  }
}

TEST(AskItems, AnyFaultMakesTheWholeAnswerUnreadable) {
  // Valid on its own, even with an empty vantles list; the check after the table proves it, so the
  // mixed row can fail only because of its second ask.
  const std::string good =
      R"({"ask":"a2","appId":"x","packageName":"p","code":"c","vantles":[],"until":1})";
  // The number 9223372036854775808 is one above the largest signed 64-bit value and must be
  // refused, not wrapped or rounded. A repeated key is a fault even when both values would do. In
  // the last row a3 lacks its other keys, and the good a2 is lost with it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty body", ""},
      {"null", "null"},
      {"no items", R"({"asks":[]})"},
      {"items not a list", R"({"items":{}})"},
      {"no ask id",
       R"({"items":[{"appId":"x","packageName":"p","code":"c","vantles":[],"until":1}]})"},
      {"no until",
       R"({"items":[{"ask":"a","appId":"x","packageName":"p","code":"c","vantles":[]}]})"},
      {"until with a fraction", ask_with(R"("until":1.5)")},
      {"until above the range", ask_with(R"("until":9223372036854775808)")},
      {"until a text", ask_with(R"("until":"1")")},
      {"a Vantle id not a text",
       R"({"items":[{"ask":"a","appId":"x","packageName":"p","code":"c","vantles":[1],"until":1}]})"},
      {"code null",
       R"({"items":[{"ask":"a","appId":"x","packageName":"p","code":null,"vantles":[],"until":1}]})"},
      {"a key twice", ask_with(R"("until":1,"until":2)")},
      {"one bad ask among good ones", R"({"items":[)" + good + R"(,{"ask":"a3"}]})"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(decode_ask_items(text)) << name;

  // An unknown key beside items is ignored, so the cloud can add members without making the answer
  // unreadable.
  const auto fine = decode_ask_items(R"({"items":[)" + good + R"(],"next":null})");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->items.at(0).until, 1);
  // The lowest signed 64-bit value is still in range, so a negative until is accepted down to that
  // limit.
  const auto lowest = decode_ask_items(ask_with(R"("until":-9223372036854775808)"));
  ASSERT_TRUE(lowest) << lowest.error();
  EXPECT_EQ(lowest->items.at(0).until, std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace quorvel::agent_test
