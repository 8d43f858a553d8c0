/*
 * Checks how a command's raw JSON arguments become typed values or an invalid_args error. The
 * steps build on each other: the outer value must be null or an object, then a field record drives
 * the reading of its keys, and identifiers get a ULID check of their own. A refusal names one
 * detail, so the tests also pin which problem is reported when there are several.
 */
#include "commands/arguments.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

// Null counts as no arguments and passes. An array is refused even when it holds a well-formed
// identifier, so arguments cannot be given by position.
TEST(Arguments, OnlyNullOrAnObjectIsRead) {
  struct Case {
    const char* args;
    bool read;
  };
  for (const auto& c : std::vector<Case>{
           {"null", true},
           {"{}", true},
           {R"({"vantleId":"x","extra":[1]})", true},
           {"[]", false},
           {R"(["01HZY3K5N8Q2W7E4R6T9Y1V3BC"])", false},
           {R"("x")", false},
           {"1", false},
           {"true", false},
       }) {
    auto object = arguments_object(nlohmann::json::parse(c.args));
    EXPECT_EQ(object.has_value(), c.read) << c.args;
    if (object) {
      EXPECT_TRUE(object->is_object()) << c.args;
    } else {
      EXPECT_EQ(object.error().code, "invalid_args");
      EXPECT_EQ(object.error().message,
                "That request was not understood: arguments must be an object.");
    }
  }
  // Null comes back as an empty object, so later steps can look up keys without a null case of
  // their own.
  EXPECT_EQ(*arguments_object(nullptr), nlohmann::json::object());
}

TEST(Arguments, AnIdentifierArgumentMustBeAUlid) {
  EXPECT_TRUE(check_ulid("vantleId", "01HZY3K5N8Q2W7E4R6T9Y1V3BC"));
  // One fault per text: lower-case letters, a final I, which the ULID alphabet leaves out, and no
  // characters at all.
  for (const char* text : {"01hzy3k5n8q2w7e4r6t9y1v3bc", "01HZY3K5N8Q2W7E4R6T9Y1V3BI", ""}) {
    auto checked = check_ulid("vantleId", text);
    ASSERT_FALSE(checked) << text;
    EXPECT_EQ(checked.error().code, "invalid_args");
    EXPECT_EQ(checked.error().message, "That request was not understood: vantleId must be a ULID.");
  }
}

}  // namespace
}  // namespace quorvel::app

namespace quorvel::app {
namespace {

// The last value says whether the key is required. Being optional does not allow null: openBrowser
// may be left out, but an explicit null is refused, while buildId and removeFirst have types that
// accept it.
constexpr ArgField kRecord[] = {
    {"vantleId", ArgType::text, true},         {"appId", ArgType::text, true},
    {"buildId", ArgType::text_or_null, false}, {"removeFirst", ArgType::boolean_or_null, false},
    {"openBrowser", ArgType::boolean, false},  {"minValidityMs", ArgType::unsigned_integer, false},
};

// Present keys are checked first, in byte order, then missing ones in the order of the record. So
// an empty object reports vantleId, the record's first entry, although appId sorts before it.
TEST(ReadArguments, KeysByteOrderThenMissingKeysInRecordOrder) {
  struct Case {
    const char* args;
    const char* detail;  // none: read
  };
  const std::vector<Case> cases{
      {R"({"vantleId":"v","appId":"a"})", nullptr},
      {R"({"vantleId":"v","appId":"a","extra":[1],"buildId":null,"removeFirst":null})", nullptr},
      {"null", "missing field `vantleId`"},
      {"{}", "missing field `vantleId`"},
      {R"({"vantleId":"v"})", "missing field `appId`"},
      {R"({"appId":"a"})", "missing field `vantleId`"},
      // Both wrong: "appId" comes first in byte order.
      {R"({"vantleId":5,"appId":true})", "invalid type: boolean, expected a string at `appId`"},
      {R"({"vantleId":null,"appId":"a"})", "invalid type: null, expected a string at `vantleId`"},
      {R"({"vantleId":"v","appId":"a","buildId":7})",
       "invalid type: integer, expected a string or null at `buildId`"},
      {R"({"vantleId":"v","appId":"a","removeFirst":"yes"})",
       "invalid type: string, expected a boolean or null at `removeFirst`"},
      {R"({"vantleId":"v","appId":"a","openBrowser":null})",
       "invalid type: null, expected a boolean at `openBrowser`"},
      {R"({"vantleId":"v","appId":"a","minValidityMs":-1})",
       "invalid value: negative integer, expected an unsigned integer at `minValidityMs`"},
      {R"({"vantleId":"v","appId":"a","minValidityMs":1.5})",
       "invalid type: floating point number, expected an unsigned integer at `minValidityMs`"},
      {R"({"vantleId":"v","appId":"a","minValidityMs":null})",
       "invalid type: null, expected an unsigned integer at `minValidityMs`"},
      {"[]", "arguments must be an object"},
      {"5", "arguments must be an object"},
  };
  for (const auto& c : cases) {
    auto read = read_arguments(nlohmann::json::parse(c.args), kRecord);
    if (!c.detail) {
      EXPECT_TRUE(read) << c.args << ": " << (read ? "" : read.error().message);
      continue;
    }
    ASSERT_FALSE(read) << c.args;
    EXPECT_EQ(read.error().code, "invalid_args");
    EXPECT_EQ(read.error().message,
              std::string("That request was not understood: ") + c.detail + ".")
        << c.args;
  }
}

// Each default differs from what a wrong source would give: removeFirst is true against a default
// of false, and openBrowser is absent, so its default of true comes back. An explicit null for
// buildId reads as no text.
TEST(ReadArguments, ValuesAndDefaults) {
  auto read = read_arguments(
      nlohmann::json::parse(
          R"({"vantleId":"v","appId":"a","buildId":null,"removeFirst":true,"minValidityMs":600000})"),
      kRecord);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text("vantleId"), "v");
  EXPECT_EQ(read->text("buildId"), std::nullopt);
  EXPECT_TRUE(read->flag("removeFirst", false));
  EXPECT_TRUE(read->flag("openBrowser", true));
  EXPECT_EQ(read->number("minValidityMs", 0), 600000u);
}

}  // namespace
}  // namespace quorvel::app
