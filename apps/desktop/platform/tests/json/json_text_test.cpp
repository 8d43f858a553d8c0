/*
 * Checks the lenient JSON helpers: parsing into an optional, picking out strings, and dumping to
 * text. Bad input shows up as an empty optional, with no error text to inspect. Dumping takes the
 * opposite line and repairs invalid UTF-8 instead of failing.
 */
#include "json/json_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvel::platform::json {
namespace {

TEST(ParseJsonObject, ObjectOrNothing) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"a":1})", true},    {R"({})", true},     {R"([])", false},
      {R"("x")", false},       {"null", false},     {"", false},
      {R"({"a":1} x)", false}, {R"({"a":)", false}, {"{\"a\":\"\xff\"}", false},
  };
  for (const auto& [text, is_object] : cases) {
    EXPECT_EQ(parse_json_object(text).has_value(), is_object) << text;
  }
  // Brackets nested this deep must come back as an ordinary refusal, not exhaust the stack.
  EXPECT_FALSE(parse_json_object(std::string(100'000, '[')).has_value());
}

TEST(ParseJson, AnyValueOrNothing) {
  const std::pair<std::string, bool> cases[] = {
      {R"([1,"a",null])", true},
      {R"("x")", true},
      {" 7 ", true},
      {"", false},
      {"[1,]", false},
      {"1e400", false},  // out of range
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_json(text).has_value(), ok) << text;
}

TEST(NonblankString, OnlyStringsWithSomethingBesidesWhiteSpace) {
  EXPECT_EQ(nonblank_string(" kept as sent "), " kept as sent ");
  // U+00A0 is two bytes in UTF-8, so a blank test limited to ASCII spaces would wrongly keep this
  // string.
  EXPECT_EQ(nonblank_string("\u00a0\t"), std::nullopt);
  EXPECT_EQ(nonblank_string(nlohmann::json(3)), std::nullopt);
  EXPECT_EQ(nonblank_string(nlohmann::json(nullptr)), std::nullopt);
}

TEST(ParseJsonObject, RepeatedKeyKeepsTheLast) {
  auto obj = parse_json_object(R"({"a":1,"a":2})");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ((*obj)["a"], 2);
}

TEST(JsonStringField, OnlyStringMembers) {
  auto obj = *parse_json_object(R"({"s":"v","n":1,"z":null})");
  EXPECT_EQ(json_string_field(obj, "s"), "v");
  EXPECT_EQ(json_string_field(obj, "n"), std::nullopt);
  EXPECT_EQ(json_string_field(obj, "z"), std::nullopt);
  EXPECT_EQ(json_string_field(obj, "missing"), std::nullopt);
  // An array that contains "s" has no member of that name, so a non-object yields nothing instead
  // of throwing.
  EXPECT_EQ(json_string_field(nlohmann::json::array({"s"}), "s"), std::nullopt);
  EXPECT_EQ(json_string_field(nlohmann::ordered_json{{"s", "w"}}, "s"), "w");
}

TEST(DumpJson, CompactAndReplacesInvalidUtf8) {
  nlohmann::ordered_json v;
  v["z"] = "ok";
  // The literal is split because a hex escape takes every hex digit that follows: "\xfeb" would be
  // read as one escape.
  v["bad"] = std::string(
      "a\xff\xfe"
      "b");
  v["cut"] = std::string("\xe2\x82");  // a multi-byte sequence cut short
  // Each of the stray bytes ff and fe becomes its own U+FFFD, while the cut sequence e2 82 becomes
  // a single one.
  EXPECT_EQ(dump_json(v),
            "{\"z\":\"ok\",\"bad\":\"a\xef\xbf\xbd\xef\xbf\xbd"
            "b\","
            "\"cut\":\"\xef\xbf\xbd\"}");
  nlohmann::json plain = {{"k", std::string("\xc3")}};
  EXPECT_EQ(dump_json(plain), "{\"k\":\"\xef\xbf\xbd\"}");
  EXPECT_EQ(dump_json(nlohmann::json::array({1, "é"})), "[1,\"é\"]");
}

}  // namespace
}  // namespace quorvel::platform::json
