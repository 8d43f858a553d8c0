#include "commands/arguments.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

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
  EXPECT_EQ(*arguments_object(nullptr), nlohmann::json::object());
}

TEST(Arguments, IdentifiersAreUpperCaseCrockfordUlids) {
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
    EXPECT_EQ(is_ulid(c.text), c.ulid) << c.text;
    auto checked = check_ulid("vantleId", c.text);
    EXPECT_EQ(checked.has_value(), c.ulid) << c.text;
    if (!checked) {
      EXPECT_EQ(checked.error().message,
                "That request was not understood: vantleId must be a ULID.");
    }
  }
}

}  // namespace
}  // namespace quorvel::app
