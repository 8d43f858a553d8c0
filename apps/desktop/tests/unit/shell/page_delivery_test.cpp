/*
 * Compares the scripts that carry an event into the page byte for byte. The payload is written as
 * JSON and then quoted again as a string for JSON.parse, and the leading check makes the script do
 * nothing where the receiving function is absent.
 */
#include "shell/page_delivery.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

TEST(DeliveryScript, ExactBytes) {
  // Each special character is escaped twice: a quotation mark in the value becomes \" in the JSON
  // and \\\" in the script.
  nlohmann::json payload = {{"a", "x\"y\\z\n"}, {"b", {1, 2}}};
  EXPECT_EQ(
      *delivery_script("qv:job", payload),
      R"(window.__QUORVEL_DELIVER__&&window.__QUORVEL_DELIVER__("qv:job",JSON.parse("{\"a\":\"x\\\"y\\\\z\\n\",\"b\":[1,2]}"));)");
  EXPECT_EQ(
      *delivery_script("qv:vantles", nullptr),
      R"(window.__QUORVEL_DELIVER__&&window.__QUORVEL_DELIVER__("qv:vantles",JSON.parse("null"));)");
  EXPECT_EQ(
      *delivery_script("fallback:state", {{"state", "offline"}}),
      R"(window.__QUORVEL_DELIVER__&&window.__QUORVEL_DELIVER__("fallback:state",JSON.parse("{\"state\":\"offline\"}"));)");
}

TEST(DeliveryScript, NamesAndTextsPassThroughLiterals) {
  // Quotation mark, reverse solidus and line break in the name; other characters unchanged.
  EXPECT_EQ(delivery_script_for_json_text("a\"b\\c\nd", "\"é\xE2\x80\xA8\""),
            "window.__QUORVEL_DELIVER__&&window.__QUORVEL_DELIVER__(\"a\\\"b\\\\c\\nd\",JSON.parse("
            "\"\\\"é\xE2\x80\xA8\\\"\"));");
  EXPECT_EQ(json_string_literal("\x01\x1f"), "\"\\u0001\\u001f\"");
  // Invalid UTF-8 in a payload does not throw; it is replaced.
  auto script = delivery_script("qv:x", nlohmann::json("bad\xFF"));
  ASSERT_TRUE(script.has_value());
  // The stray byte FF becomes U+FFFD, the three bytes EF BF BD. A discarded value, below, yields
  // no script at all.
  EXPECT_NE(script->find("bad\xEF\xBF\xBD"), std::string::npos);
  EXPECT_FALSE(
      delivery_script("qv:x", nlohmann::json(nlohmann::json::value_t::discarded)).has_value());
}

}  // namespace
}  // namespace quorvel::app
