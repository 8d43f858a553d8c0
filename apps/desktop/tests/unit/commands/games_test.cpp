// The game commands' argument checks and the view of a synced Vantle's games.
#include "commands/games.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

// Both are well-formed ULIDs, so a refusal in a row that uses them comes from that row's own
// fault.
constexpr const char* kV = "01HX000000000000000000VANT";
constexpr const char* kA = "01HX0000000000000000000APP";

std::string understood(std::string_view detail) {
  return "That request was not understood: " + std::string(detail) + ".";
}

// With both ids malformed the answer names vantleId, although appId comes first in byte order. The
// format checks follow the command's order, not the order of the keys.
TEST(GameArgs, VantleAndAppAreCheckedInOrder) {
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* detail;
  };
  // The faulty ids fail for different reasons: one is too short, one is in lower case, and one
  // ends in I, a letter ULIDs do not use.
  const std::vector<Case> cases{
      {"not an object", nlohmann::json::array(), "arguments must be an object"},
      {"no arguments", nullptr, "missing field `vantleId`"},
      {"app missing", {{"vantleId", kV}}, "missing field `appId`"},
      {"app a number",
       {{"vantleId", kV}, {"appId", 7}},
       "invalid type: integer, expected a string at `appId`"},
      {"both ids bad", {{"vantleId", "x"}, {"appId", "y"}}, "vantleId must be a ULID"},
      {"lower-case vantle",
       {{"vantleId", "01hx000000000000000000vant"}, {"appId", kA}},
       "vantleId must be a ULID"},
      {"app with an I",
       {{"vantleId", kV}, {"appId", "01HX0000000000000000000API"}},
       "appId must be a ULID"},
  };
  for (const auto& c : cases) {
    auto read = parse_vantle_and_app_args(c.args);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().code, "invalid_args") << c.name;
    EXPECT_EQ(read.error().message, understood(c.detail)) << c.name;
  }
  // An unknown key is ignored, not refused.
  auto read = parse_vantle_and_app_args({{"vantleId", kV}, {"appId", kA}, {"other", true}});
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->vantleId, kV);
  EXPECT_EQ(read->appId, kA);

  // value_or turns a refusal into an empty string, which then fails the comparison.
  EXPECT_EQ(parse_vantle_args({{"vantleId", kA}}).value_or(""), kA);
  // An empty string has the right type and fails the ULID check, while null fails earlier, on its
  // type. That is why the two messages differ.
  EXPECT_EQ(parse_vantle_args({{"vantleId", ""}}).error().message,
            understood("vantleId must be a ULID"));
  EXPECT_EQ(parse_vantle_args({{"vantleId", nullptr}}).error().message,
            understood("invalid type: null, expected a string at `vantleId`"));
}

// Each game keeps all three keys even when its version is unknown, with null in place of the
// number and the name. The order of the keys is part of what is compared.
TEST(VantleAppsView, KeysInOrderAndMissingVersionsAsNull) {
  link::VantleSyncResult synced;
  synced.vantleId = kV;
  synced.readAt = 1700000000123;
  synced.apps = {{"A1", 42, "1.2"}, {"A2", std::nullopt, std::nullopt}};
  EXPECT_EQ(vantle_apps_view(synced).dump(),
            R"({"vantleId":"01HX000000000000000000VANT","readAt":1700000000123,"items":[)"
            R"({"appId":"A1","versionCode":42,"versionName":"1.2"},)"
            R"({"appId":"A2","versionCode":null,"versionName":null}]})");
  // With no games the page still gets an empty list, not null or a missing key.
  synced.apps.clear();
  EXPECT_EQ(vantle_apps_view(synced)["items"], nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace quorvel::app
