/*
 * Turns library JSON into typed records and checks both the accepted shapes and the error texts
 * for the refused ones. Two small builders wrap a fragment in the least JSON around it, so that a
 * case shows just the member under test. decode_library then gives either a Library or an error
 * string, and the tables look for a fragment of that string. The lookup test runs on a decoded
 * Library, because the index and the search work on records and not on text. The tests change no
 * shared state and can run in any order.
 */
#include "cloud/library.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A complete build without its optional members. It is used alone and also spliced into a channel,
// so changing a value affects the expected records in both places.
constexpr std::string_view kBuild =
    R"({"id":"b1","versionName":"1.0","versionCode":5,"sha256":"ab","size":10})";

// Takes raw JSON members without a leading comma. They follow the fixed ones, which is what makes
// a second "id" a duplicate.
std::string app_json(const std::string& extra_members) {
  std::string app = R"({"id":"app-1","platform":"android","packageName":"com.example.game")";
  if (!extra_members.empty()) app += "," + extra_members;
  return app + "}";
}

// The app text is inserted unchecked, so a case may pass an app that lacks required members.
std::string library_with_app(const std::string& app) {
  return R"({"teams":[{"apps":[)" + app + "]}]}";
}

// Follows one document from the teams down to the builds, with values, nulls and absent members
// side by side.
TEST(LibraryDecoding, FullRecordWithDefaultsAndNulls) {
  const std::string text = std::string(R"({"realtime":{"key":"k"},"teams":[{"apps":[{
      "id":"app-1","name":"Game","slug":"game","platform":"web","packageName":"com.example.game",
      "vantle":{"channelSlug":null,"headBuildId":"b1","status":{"status":"installed"}},
      "channels":[{"name":"Stable","slug":"stable","isDefault":true,"latestBuild":)") +
                           std::string(kBuild) + R"(,
        "modelBuilds":[{"id":"b2","versionName":"1.1","versionCode":-1,"sha256":"cd","size":0,
                        "signingCertSha256":"ef","pieceModel":null}]},
        {"slug":"beta","latestBuild":null,"modelBuilds":null}]}]},{}]})";
  auto library = decode_library(text);
  ASSERT_TRUE(library) << library.error();
  ASSERT_EQ(library->teams.size(), 2u);
  EXPECT_TRUE(library->teams[1].apps.empty());
  // This reference points into the decoded library, so the result must stay alive while it is
  // used.
  const LibraryApp& app = library->teams[0].apps.at(0);
  EXPECT_EQ(app.name, "Game");
  EXPECT_EQ(app.platform, "web");
  ASSERT_TRUE(app.vantle);
  // The null channel slug reads as no value, while the head build beside it keeps its text.
  EXPECT_EQ(app.vantle->channelSlug, std::nullopt);
  EXPECT_EQ(app.vantle->headBuildId, "b1");
  EXPECT_EQ(app.vantle->status.status, "installed");
  ASSERT_EQ(app.channels.size(), 2u);
  EXPECT_TRUE(app.channels[0].isDefault);
  // Comparing whole records also covers the two trailing optionals, which this build does not
  // mention.
  EXPECT_EQ(app.channels[0].latestBuild,
            (LibraryBuild{"b1", "1.0", 5, "ab", 10, std::nullopt, std::nullopt}));
  // The list itself is optional, so its presence is checked before an element is read. The version
  // code of -1 and the size of 0 in it are both accepted.
  ASSERT_TRUE(app.channels[0].modelBuilds);
  EXPECT_EQ(app.channels[0].modelBuilds->at(0),
            (LibraryBuild{"b2", "1.1", -1, "cd", 0, "ef", std::nullopt}));
  EXPECT_EQ(app.channels[1].name, "");
  // An absent flag means false, so a channel is the default one only if it says so.
  EXPECT_FALSE(app.channels[1].isDefault);
  EXPECT_FALSE(app.channels[1].latestBuild);
  EXPECT_FALSE(app.channels[1].modelBuilds);
}

// Null is judged field by field: "vantle" may be null, but "teams", "channels", "name" and
// "isDefault" may not, even though leaving those out is accepted.
TEST(LibraryDecoding, StrictTable) {
  struct Case {
    std::string text;
    std::string error_part;  // empty: decodes
  };
  // Both numbers here break the integer rules in their own way: 5.0 by its spelling, and the size
  // below, 2^64 - 1, by its magnitude.
  const std::string build_code_fraction =
      R"({"slug":"s","latestBuild":{"id":"b","versionName":"1","versionCode":5.0,"sha256":"x","size":1}})";
  const std::string build_size_huge =
      R"({"slug":"s","latestBuild":{"id":"b","versionName":"1","versionCode":5,"sha256":"x","size":18446744073709551615}})";
  const std::string build_no_sha =
      R"({"slug":"s","latestBuild":{"id":"b","versionName":"1","versionCode":5,"size":1}})";
  // The empty object decodes, so no top-level member is required. Inside "vantle" the status is an
  // object with a status of its own; both levels report the same missing field, and plain text in
  // place of the object is a type error.
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"teams":[{}],"other":1})", ""},
      {R"({"teams":null})", "invalid type: null"},
      {R"({"teams":{}})", "invalid type"},
      {library_with_app(R"({"platform":"web","packageName":"p"})"), "missing field `id`"},
      {library_with_app(R"({"id":"a","packageName":"p"})"), "missing field `platform`"},
      {library_with_app(R"({"id":"a","platform":"web"})"), "missing field `packageName`"},
      {library_with_app(app_json("")), ""},
      {library_with_app(app_json(R"("name":null)")), "name"},
      {library_with_app(app_json(R"("vantle":null)")), ""},
      {library_with_app(app_json(R"("vantle":{"channelSlug":"s"})")), "missing field `status`"},
      {library_with_app(app_json(R"("vantle":{"status":{}})")), "missing field `status`"},
      {library_with_app(app_json(R"("vantle":{"status":"installed"})")), "invalid type"},
      {library_with_app(app_json(R"("channels":null)")), "invalid type: null"},
      {library_with_app(app_json(R"("channels":[{"name":"n"}])")), "missing field `slug`"},
      {library_with_app(app_json(R"("channels":[{"slug":"s","isDefault":null}])")), "isDefault"},
      {library_with_app(app_json(R"("channels":[{"slug":"s","modelBuilds":[]}])")), ""},
      {library_with_app(app_json(R"("channels":[)" + build_code_fraction + "]")), "versionCode"},
      {library_with_app(app_json(R"("channels":[)" + build_size_huge + "]")), "size"},
      {library_with_app(app_json(R"("channels":[)" + build_no_sha + "]")),
       "missing field `sha256`"},
      {library_with_app(app_json(R"("id":"again")")), "duplicate field `id`"},
      {library_with_app(app_json(R"("ignored":1,"ignored":2)")), "duplicate field `ignored`"},
      {"null", "invalid type: null"},
      {"{} {}", "trailing"},
  };
  for (const auto& c : cases) {
    auto library = decode_library(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(library) << c.text << ": " << library.error();
    } else {
      // Stops at the first case that decodes by mistake, since there would be no error to read
      // below.
      ASSERT_FALSE(library) << c.text;
      EXPECT_THAT(library.error(), HasSubstr(c.error_part)) << c.text;
    }
  }
}

// The decoder for one build applies the same demand for required fields when it is called
// directly.
TEST(LibraryDecoding, SingleBuild) {
  auto build = decode_library_build(kBuild);
  ASSERT_TRUE(build) << build.error();
  EXPECT_EQ(build->versionCode, 5);
  EXPECT_FALSE(decode_library_build(R"({"id":"b"})"));
}

// App A occurs in both teams with different names, which shows which copy was taken.
TEST(LibraryLookups, FirstCopyOfEachGameWins) {
  auto library = decode_library(R"({"teams":[
      {"apps":[{"id":"A","name":"first","platform":"web","packageName":"p1"},
               {"id":"B","platform":"web","packageName":"p2"}]},
      {"apps":[{"id":"A","name":"second","platform":"web","packageName":"p1"},
               {"id":"C","platform":"web","packageName":"p3"}]}]})");
  ASSERT_TRUE(library) << library.error();
  auto index = index_library_apps(*library);
  std::vector<std::string> ids;
  // The index yields pointers, so ids are copied out to compare the order by value.
  for (const auto* app : index) ids.push_back(app->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "B", "C"}));
  ASSERT_NE(find_library_app(*library, "A"), nullptr);
  EXPECT_EQ(find_library_app(*library, "A")->name, "first");
  EXPECT_EQ(find_library_app(*library, "a"), nullptr);
  EXPECT_EQ(find_library_app(*library, "D"), nullptr);
  EXPECT_TRUE(index_library_apps(Library{}).empty());
}

// Without an argument there is no query at all, not an empty "vantle=".
TEST(LibraryPath, WithAndWithoutAVantle) {
  EXPECT_EQ(library_path(), "v1/me/library");
  EXPECT_EQ(library_path("v/1 2"), "v1/me/library?vantle=v%2F1%202");
}

}  // namespace
}  // namespace quorvel::cloud
