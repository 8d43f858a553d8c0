/*
 * Pins how the app list, single entries and upload answers are read from JSON, and how paths and
 * file names are built for requests, all without a network. parse_app_list finds the array in a
 * body, while parse_app_entry turns one element into a VantleApp or rejects it. The reading is
 * lenient: a value that is blank or of the wrong type is passed over for the next spelling of its
 * key. The package helpers then work on the finished VantleApp.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantle/apps.hpp"

namespace quorvel::vantle {
namespace {

using nlohmann::json;

// Keeps the order of the list, so comparing ids also checks that entries stay in the order they
// were sent.
std::vector<std::string> ids_of(const VantleAppList& list) {
  std::vector<std::string> ids;
  for (const auto& app : list.apps) ids.push_back(app.id);
  return ids;
}

struct ListCase {
  std::string name;
  std::string body;
  // Tells a list that is truly empty from a body in which no list was found; both have no ids.
  bool readable;
  std::vector<std::string> ids;
};

// The list may be the body itself or sit under items, apps or data. A key counts only if it holds
// an array: apps wins over data, but {"apps":{},...} falls through to data. Elements that are not
// objects, or have neither id nor package, are dropped without making the list unreadable.
TEST(VantleAppList, Wrappings) {
  const ListCase cases[] = {
      {"bare array", R"([{"id":"a"},{"id":"b"}])", true, {"a", "b"}},
      {"items", R"({"items":[{"id":"a"}]})", true, {"a"}},
      {"apps before data", R"({"data":[{"id":"d"}],"apps":[{"id":"a"}]})", true, {"a"}},
      {"apps not an array falls to data", R"({"apps":{},"data":[{"id":"d"}]})", true, {"d"}},
      {"empty apps is readable", R"({"apps":[]})", true, {}},
      {"empty array is readable", "[]", true, {}},
      {"error object has no list", R"({"error":"x"})", false, {}},
      {"not json", "nope", false, {}},
      {"a bare number", "7", false, {}},
      {"empty body", "", false, {}},
      {"non-objects skipped", R"([1,"x",null,[],{"id":"a"}])", true, {"a"}},
      {"package and label",
       R"([{"package":"com.example.game"},{"label":"Only a label"}])",
       true,
       {"com.example.game"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = parse_app_list(c.body);
    EXPECT_EQ(list.readable, c.readable);
    EXPECT_EQ(ids_of(list), c.ids);
  }
}

// The package stands in for both the id and the name when the entry has neither.
TEST(VantleAppList, PackageOnlyEntryGivesIdAndName) {
  const auto list = parse_app_list(R"([{"package":"com.example.game"},{"label":"x"}])");
  ASSERT_EQ(list.apps.size(), 1u);
  EXPECT_EQ(list.apps[0].id, "com.example.game");
  EXPECT_EQ(list.apps[0].name, "com.example.game");
  EXPECT_EQ(list.apps[0].package, "com.example.game");
}

struct EntryCase {
  std::string name;
  std::string entry;
  // Empty when the entry must be rejected.
  std::optional<VantleApp> app;  // raw is checked separately
};

// Leaves all other fields at their defaults, so a test that sets none of them also checks that the
// parser invents nothing.
VantleApp app(std::string id, std::string name) {
  VantleApp a;
  a.id = std::move(id);
  a.name = std::move(name);
  return a;
}

TEST(VantleAppEntry, KeySpellings) {
  std::vector<EntryCase> cases;
  {
    VantleApp a = app("01HZX3", "Game");
    a.package = "com.example.game";
    a.packageId = "pid";
    a.kind = "apk";
    a.versionName = "1.2";
    a.versionCode = 12;
    a.running = true;
    cases.push_back({"first spellings",
                     R"({"id":"01HZX3","name":"Game","packageName":"com.example.game",
                        "packageId":"pid","kind":"apk","versionName":"1.2","versionCode":12,
                        "running":true})",
                     a});
  }
  {
    VantleApp a = app("x1", "Title");
    a.package = "p";
    a.packageId = "q";
    a.kind = "web";
    a.versionName = "v";
    a.versionCode = 3;
    a.running = false;
    cases.push_back({"last spellings",
                     R"({"app_id":"x1","title":"Title","package_name":"p","package_id":"q",
                        "type":"web","version_name":"v","version_code":3,"isRunning":false})",
                     a});
  }
  {
    // Each field skips a bad value in its own way: the blank id gives way to appId, the empty name
    // to label, and the number in packageName to package. "yes" is not a boolean, so running stays
    // unset.
    VantleApp a = app("y", "L");
    a.package = "pkg";
    cases.push_back({"blank and mistyped values are passed over",
                     R"({"id":"  ","appId":"y","name":"","label":"L","packageName":7,
                        "package":"pkg","running":"yes"})",
                     a});
  }
  {
    // Blanks matter only in deciding whether a text is empty; the text itself is stored untrimmed.
    VantleApp a = app(" spaced ", " Spaced ");
    cases.push_back({"texts kept as sent", R"({"id":" spaced ","name":" Spaced "})", a});
  }
  {
    VantleApp a = app("a", "pkg");
    a.package = "pkg";
    cases.push_back({"name falls back to the package", R"({"id":"a","package":"pkg"})", a});
  }
  cases.push_back({"name falls back to the id", R"({"id":"a"})", app("a", "a")});
  {
    VantleApp a = app("a", "a");
    a.versionCode = 12;
    cases.push_back({"12.0 reads as 12", R"({"id":"a","versionCode":12.0})", a});
  }
  {
    VantleApp a = app("a", "a");
    a.versionCode = 5;
    cases.push_back({"12.5 and a string fall to version_code",
                     R"({"id":"a","versionCode":"12","version_code":5})", a});
    cases.push_back({"a fraction falls to version_code",
                     R"({"id":"a","versionCode":12.5,"version_code":5})", a});
  }
  // packageId does not count as a package here: an entry with only a name and a packageId has
  // nothing to serve as its id.
  cases.push_back({"no id and no package", R"({"name":"n","packageId":"p"})", std::nullopt});
  cases.push_back({"not an object", R"("id")", std::nullopt});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_app_entry(json::parse(c.entry));
    ASSERT_EQ(parsed.has_value(), c.app.has_value());
    // Both sides are known to be empty at this point, and dereferencing either would be undefined.
    if (!parsed) continue;
    // raw holds the entry's own JSON, which the expected apps do not fill in, so it is cleared
    // before the whole structs are compared.
    parsed->raw.clear();
    EXPECT_EQ(*parsed, *c.app);
  }
}

TEST(VantleAppEntry, RawIsCompactWithKeysInByteOrder) {
  const auto parsed = parse_app_entry(json::parse(
      R"({ "id": "a", "Zeta": [1, 2.5, {"b": 1, "a": null}], "\u00e9": true, "_": "x" })"));
  ASSERT_TRUE(parsed);
  // Byte order puts Z (5A) before _ (5F), then i (69), then é, whose UTF-8 form starts with C3.
  // Objects inside arrays are sorted too, but the arrays keep their order.
  EXPECT_EQ(parsed->raw, R"({"Zeta":[1,2.5,{"a":null,"b":1}],"_":"x","id":"a","é":true})");
}

// A number written as an integer is accepted over the full 64-bit range. One written with a point
// or exponent must be whole and at most 2^53 in size, 9007199254740992; beyond that a double
// cannot hold every integer, so 9007199254740994.0 is refused although it is whole.
TEST(JsonInteger, IntegralRule) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"12", 12},
      {"-7", -7},
      {"0", 0},
      {"12.0", 12},
      {"-0.0", 0},
      {"1e3", 1000},
      {"12.5", std::nullopt},
      {"\"12\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"9007199254740992.0", 9007199254740992},
      {"-9007199254740992.0", -9007199254740992},
      {"9007199254740994.0", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const json value = json::parse(text);
    EXPECT_EQ(json_integer(&value), expected) << text;
  }
  // A null pointer reads as no integer, the same as a value of the wrong type.
  EXPECT_EQ(json_integer(nullptr), std::nullopt);
}

// An app without a kind counts as an APK if it has a package. For APKs the package is the key and
// packageId the fallback; for other kinds only packageId serves, so the web app with just a
// package has no key.
TEST(VantleAppPackage, KindsAndPackageKeys) {
  VantleApp apk = app("a", "a");
  apk.package = "com.example.game";
  apk.packageId = "pid";
  EXPECT_TRUE(is_apk_app(apk));
  EXPECT_EQ(app_package_key(apk), "com.example.game");

  VantleApp apk_without_package = app("a", "a");
  apk_without_package.kind = "apk";
  apk_without_package.packageId = "pid";
  EXPECT_EQ(app_package_key(apk_without_package), "pid");

  VantleApp upper = apk;
  // The kind is matched with its case, so "APK" is another kind and the key changes from the
  // package to "pid".
  upper.kind = "APK";
  EXPECT_FALSE(is_apk_app(upper));
  EXPECT_EQ(app_package_key(upper), "pid");

  VantleApp web = app("w", "w");
  web.kind = "web";
  web.package = "com.example.web";
  EXPECT_FALSE(is_apk_app(web));
  EXPECT_EQ(app_package_key(web), std::nullopt);
  EXPECT_FALSE(app_has_package(web, "com.example.web"));

  // Both sides are trimmed and lowered before they are compared, but the whole text must match: a
  // name one letter short is not enough.
  VantleApp spaced = app("a", "a");
  spaced.package = " Com.Example.Game\t";
  EXPECT_TRUE(app_has_package(spaced, "com.example.game"));
  EXPECT_TRUE(app_has_package(spaced, "  COM.EXAMPLE.GAME "));
  EXPECT_FALSE(app_has_package(spaced, "com.example.gam"));
}

// The id must stay one path segment, so "/" , "?", "#" and "%" are encoded. Dots are left alone
// except when they are the whole id, because "." and ".." are steps in a path, while "..." is an
// ordinary name. A blank id gives no path at all.
TEST(VantleAppPath, EncodesOneSegment) {
  const std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"01HZX3", std::nullopt, "v1/apps/01HZX3"},
      {"01HZX3", "launch", "v1/apps/01HZX3/launch"},
      {"my game", "stop", "v1/apps/my%20game/stop"},
      {"..", std::nullopt, "v1/apps/%2E%2E"},
      {".", "launch", "v1/apps/%2E/launch"},
      {"...", std::nullopt, "v1/apps/..."},
      {"a/b?c#d%e", std::nullopt, "v1/apps/a%2Fb%3Fc%23d%25e"},
      {"A-z_0.9~", std::nullopt, "v1/apps/A-z_0.9~"},
      {" x ", std::nullopt, "v1/apps/%20x%20"},
      {"\u00e9", std::nullopt, "v1/apps/%C3%A9"},
      {":", std::nullopt, "v1/apps/%3A"},
      {"", std::nullopt, std::nullopt},
      {"   ", "launch", std::nullopt},
  };
  for (const auto& [id, action, path] : cases)
    EXPECT_EQ(encode_path_segment(id, action), path) << id;
}

// The blank appId is dropped and the empty message gives way to detail. A body that is not JSON
// gives an answer with nothing set, so an upload does not fail over its wording.
TEST(VantleUpload, AnswerAndFileName) {
  const auto full = parse_upload_answer(
      R"({"packageName":"com.example.game","appId":" ","message":"","detail":"installed"})");
  EXPECT_EQ(full.packageName, "com.example.game");
  EXPECT_EQ(full.appId, std::nullopt);
  EXPECT_EQ(full.message, "installed");
  const auto none = parse_upload_answer("OK");
  EXPECT_FALSE(none.packageName || none.appId || none.message);

  EXPECT_EQ(multipart_file_name("game.apk"), "game.apk");
  // A quote or a line break would end the quoted file name in the part header, so these three
  // characters are percent-encoded.
  EXPECT_EQ(multipart_file_name("a\"b\r\nc.zip"), "a%22b%0D%0Ac.zip");
}

}  // namespace
}  // namespace quorvel::vantle
