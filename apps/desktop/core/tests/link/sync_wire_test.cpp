// The sync of one Vantle against the fake cloud and the fake Vantle.
#include <string>

#include <gtest/gtest.h>

#include "json/json_text.hpp"
#include "link_support.hpp"

namespace quorvel::sync_test {
namespace {

using testing::cloud_error;
using testing::FakeVantleApp;
using testing::ScriptedAnswer;

TEST(VantleSync, MatchesGamesByPackageSendsThemAndRecordsTheCloudId) {
  World w;
  w.sign_in();
  w.know_device("01HOLD");
  w.route_cloud();
  // The 2 characters of "1." and 117 zeros make 119, and the blank follows them. The expected
  // version below is just those 119 characters, so the text is cut and a blank left at the end of
  // the cut is dropped.
  const std::string long_version = "1." + std::string(117, '0') + " tail";  // blank at char 121
  // The packages of "a" and "b" are equal once trimmed and lower-cased, so "a" stands for both,
  // with its code 7 and not 8. "com.other" appears in no result below.
  w.device.set_apps({
      FakeVantleApp{"a", "Game", " Com.Example.GAME ", std::nullopt, long_version, 7, false},
      FakeVantleApp{"b", "Again", "com.example.game", std::nullopt, "2.0", 8, false},
      FakeVantleApp{"c", "Other", "com.other", std::nullopt, "1.0", 1, false},
  });

  // The clock is read on both sides of the run, because readAt can only be checked as lying
  // between the two, ends included.
  const auto before = cloud::unix_now_ms();
  auto result = run_sync(link::read_vantle_apps(w.core, w.fingerprint));
  const auto after = cloud::unix_now_ms();
  ASSERT_TRUE(result) << result.error().code << ": " << result.error().message;

  const std::string version = "1." + std::string(117, '0');
  // Two cloud apps are answered by the one installed app "a", so both carry its version code and
  // its cut version name.
  const std::vector<cloud::SyncedApp> apps{{"app-1", 7, version}, {"app-3", 7, version}};
  EXPECT_EQ(result->apps, apps);
  EXPECT_EQ(result->vantleId, "01HVANTLE");
  ASSERT_EQ(result->response.due.size(), 1u);
  EXPECT_EQ(result->response.due[0].buildId, "b-9");
  EXPECT_TRUE(result->response.vantle.autoUpdate);
  EXPECT_GE(result->readAt, before);
  EXPECT_LE(result->readAt, after);

  auto puts = w.cloud.requests_to("PUT", w.sync_path());
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].content_type, "application/json");
  // The body is compared as one whole text, so the order of the fields counts as well as their
  // values.
  const std::string app_json = R"({"appId":"app-1","versionCode":7,"versionName":")" + version +
                               R"("},)" + R"({"appId":"app-3","versionCode":7,"versionName":")" +
                               version + R"("})";
  // The hash takes the model first, then the name and the os, although the body writes the name
  // before the model.
  const auto hash = *vantle::fingerprint_of_parts(std::vector<std::optional<std::string>>{
      std::string("VT-100"), std::string("Test Vantle"), std::string("VantleOS 3")});
  EXPECT_EQ(puts[0].body, R"({"name":"Test Vantle","model":"VT-100","os":"VantleOS 3",)"
                          R"("vantleInfoHash":")" +
                              hash + R"(","apps":[)" + app_json + "]}");

  auto known = w.known();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].vantleId, "01HVANTLE");  // the earlier id is replaced
  EXPECT_EQ(known[0].fingerprint, w.fingerprint);
}

TEST(VantleSync, AVantleWithoutAppsStillReadsTheLibraryAndSendsAnEmptyList) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud();
  // With nothing installed no game can match, yet the sync must still go out, so that the cloud is
  // told of the empty list.
  w.device.set_apps({});
  auto result = run_sync(link::read_vantle_apps(w.core, w.fingerprint));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->apps.empty());
  EXPECT_EQ(w.cloud.count("GET", "/v1/me/library"), 1u);
  auto puts = w.cloud.requests_to("PUT", w.sync_path());
  ASSERT_EQ(puts.size(), 1u);
  // The closing brace is part of the search: the empty list has to be the last field of the body.
  EXPECT_NE(puts[0].body.find(R"("apps":[]})"), std::string::npos) << puts[0].body;
}

TEST(VantleSync, SignedOutFailsBeforeAnyRequest) {
  World w;
  // The Vantle is known and the cloud's routes are ready, so the missing session is the only thing
  // that can stop the sync.
  w.know_device();
  w.route_cloud();
  auto result = run_sync(link::read_vantle_apps(w.core, w.fingerprint));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "signed_out");
  EXPECT_EQ(result.error().message, "Sign in to Quorvel first.");
  // The session is checked before the Vantle is asked, not only before the cloud is: neither of
  // the two sees a request.
  EXPECT_EQ(w.device.request_count(), 0u);
  EXPECT_TRUE(w.cloud.requests().empty());
}

// One answer to the app list and the error it must lead to. A null message means that only the
// code and the status are compared.
struct AppListCase {
  const char* name;
  ScriptedAnswer answer;
  std::uint16_t status;
  const char* message;
};

TEST(VantleSync, AnAppListThatCannotBeReadStopsBeforeTheCloud) {
  // A 200 or 203 without a list gives the same code as a 500. The status of the answer is what
  // tells them apart, so it must be passed on as received and not replaced by a fixed one.
  const std::vector<AppListCase> cases{
      {"no list in a 200", ScriptedAnswer::respond(200, R"({"nothing":true})"), 200,
       "The Vantle answered its app list with something this app cannot read."},
      {"no list in a 203 keeps its status", ScriptedAnswer::respond(203, R"({"nothing":true})"),
       203, "The Vantle answered its app list with something this app cannot read."},
      {"refused", ScriptedAnswer::respond(500, R"({"error":"busy","message":"try later"})"), 500,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.sign_in();
    w.know_device();
    w.route_cloud();
    w.device.script("GET", "/v1/apps", c.answer);
    auto result = run_sync(link::read_vantle_apps(w.core, w.fingerprint));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "vantle_refused");
    EXPECT_EQ(result.error().httpStatus, c.status);
    // For an unreadable answer the words are this app's own, so vantleMessage, kept apart from
    // message, must stay empty.
    if (c.message) {
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_EQ(result.error().vantleMessage, std::nullopt);
    }
    // The app list is read first. Were the library fetched or the sync sent after this failure,
    // the cloud would be told of a list that was never read.
    EXPECT_EQ(w.cloud.count("GET", "/v1/me/library"), 0u);
    EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 0u);
  }
}

// A cloud failure on either step fails the sync and records no cloud id: no PUT without the
// library, and a refused PUT (other than 401, which is retried) is not taken as a sync.
TEST(VantleSync, ACloudFailureRecordsNoCloudId) {
  // The flag library chooses which of the two paths gets the failing answer, and puts is how many
  // syncs the cloud must have seen by the end.
  struct Case {
    const char* name;
    const char* method;
    bool library;
    ScriptedAnswer answer;
    std::size_t puts;
  };
  // A library failure leaves 0 PUTs, since there is nothing to match against. A refused PUT leaves
  // exactly 1, which also shows that 409 and 403 do not make the core send it again.
  const std::vector<Case> cases{
      {"library refused", "GET", true, testing::cloud_error(500, "internal", "down"), 0},
      {"library unreadable", "GET", true, ScriptedAnswer::json(200, R"({"teams":null})"), 0},
      {"sync refused", "PUT", false, testing::cloud_error(409, "conflict", "another owner"), 1},
      {"sync forbidden", "PUT", false, testing::cloud_error(403, "forbidden", "no"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.sign_in();
    w.know_device();
    w.route_cloud();
    const std::string path = c.library ? std::string("/v1/me/library") : w.sync_path();
    // The failing answer is given once, over the good routes set just above. A core that tried
    // again would get the good answer, and the check for a failure below would catch it.
    w.cloud.route_once(c.method, path, c.answer);
    auto result = run_sync(link::read_vantle_apps(w.core, w.fingerprint));
    ASSERT_FALSE(result);
    EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), c.puts);
    // The entry itself must survive the failure; only its cloud id stays unset.
    ASSERT_EQ(w.known().size(), 1u);
    EXPECT_EQ(w.known()[0].vantleId, std::nullopt);
  }
}

TEST(VantleSync, AnAnswerWithoutTheVantleRecordFailsAndWritesNothing) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud(R"({"due":[]})");
  auto result = run_sync(link::read_vantle_apps(w.core, w.fingerprint));
  ASSERT_FALSE(result);
  // An answer that cannot be decoded gets the code api_unreachable, and the decoder's own words
  // are carried in the message.
  EXPECT_EQ(result.error().code, "api_unreachable");
  EXPECT_NE(result.error().message.find("missing field `vantle`"), std::string::npos)
      << result.error().message;
  EXPECT_EQ(w.known().at(0).vantleId, std::nullopt);
}

TEST(VantleSync, ARefusedTokenOnThePutIsRefreshedAndTheCallSentOnceMore) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud();
  w.cloud.route_once("PUT", w.sync_path(), testing::cloud_error(401, "unauthorized", "expired"));
  auto result = run_sync(link::read_vantle_apps(w.core, w.fingerprint));
  ASSERT_TRUE(result) << result.error().message;
  // The two PUTs are the one answered with 401 and the one sent after the single refresh.
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 2u);
  EXPECT_EQ(w.cloud.refresh_count(), 1);
}

TEST(VantleSync, AnEntryRemovedMeanwhileIsAddedBackWithTheCloudId) {
  World w;
  w.sign_in();
  w.know_device();
  // The PUT's answer comes only after the entry has gone from the file.
  w.cloud.route_authorised("GET", "/v1/me/library", ScriptedAnswer::json(200, kLibrary));
  const auto path = w.data_folder / "vantles.json";
  // The handler takes the path by value because it is kept in the fake cloud, which lives longer
  // than this local variable.
  w.cloud.route("PUT", w.sync_path(), [path](const testing::CloudRequestRecord&) {
    EXPECT_TRUE(vantle::save_known_vantles(path, {}));
    return ScriptedAnswer::json(200, kSyncAnswer);
  });
  auto result = run_sync(link::read_vantle_apps(w.core, w.fingerprint));
  ASSERT_TRUE(result) << result.error().message;
  // Whole entries are compared, so the one added back holds the fingerprint and the cloud id, with
  // its other fields at their defaults.
  vantle::KnownVantle expected;
  expected.fingerprint = w.fingerprint;
  expected.vantleId = "01HVANTLE";
  EXPECT_EQ(w.known(), std::vector<vantle::KnownVantle>{expected});
}

TEST(VantleSync, AFileThatCannotBeWrittenFailsAfterTheCloudRecordedTheSync) {
  World w;
  w.sign_in();
  w.know_device("01HOLD");
  w.route_cloud();
  // Once the cloud has the sync, the list turns into a folder: it can be neither read nor set
  // aside, so the write must fail (also for root, whom file modes do not stop).
  const auto list = w.data_folder / "vantles.json";
  // The change is made inside the handler and not before the run, so the list is still an ordinary
  // file while the core works up to the PUT.
  w.cloud.route("PUT", w.sync_path(), [list](const testing::CloudRequestRecord&) {
    // The file has to go first, since a folder cannot be created where a file of that name stands.
    fs::remove(list);
    fs::create_directories(list);
    return ScriptedAnswer::json(200, kSyncAnswer);
  });
  auto result = run_sync(link::read_vantle_apps(w.core, w.fingerprint));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "error");
  // Only the start is compared, because what follows the bracket is the reason of the failed
  // write.
  EXPECT_TRUE(
      result.error().message.starts_with("This computer's list of Vantles could not be written ("))
      << result.error().message;
  // A failed write does not send the sync again: the cloud has already recorded it.
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 1u);
  EXPECT_TRUE(fs::is_directory(list));  // nothing was written over it
}

}  // namespace
}  // namespace quorvel::sync_test
