// Creating install jobs against the fake cloud and the fake Vantle: the sync-first and
// 404-then-sync rules, and the refusals before any request.
#include <strings.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/jobs.hpp"
#include "link/jobs.hpp"
#include "link_support.hpp"

namespace quorvel::sync_test {
namespace {

using testing::cloud_error;
using testing::ScriptedAnswer;

// The fake cloud gives this same answer whatever was posted, so its vantleId proves nothing about
// the request. The tests that care which id was sent read the recorded bodies instead.
const char* kJob = R"({"id":"job-1","vantleId":"01HVANTLE","appId":"app-1","status":"queued"})";

// Runs the coroutine to its end and hands back its result, with the app and the source fixed. The
// build defaults to "b-1"; passing std::nullopt asks for a job without a chosen build, which
// leaves buildId out of the posted body altogether.
std::expected<cloud::VantleJob, core::CoreError> create(World& w, std::string reference,
                                                        std::optional<std::string> build = "b-1") {
  return run_sync(link::create_install_job(w.core, std::move(reference), "app-1", std::move(build),
                                           cloud::JobSource::desktop));
}

// The bodies come back in the order they were sent, which the 404 test relies on to tell the first
// attempt from the second. An empty result means that no job was posted.
std::vector<std::string> job_posts(const World& w) {
  return w.cloud.bodies_to("POST", "/v1/me/vantle-jobs");
}

// The kept id goes straight into the body, which is compared as a whole string, so key order and
// extra keys count too. The sync route is answered as well, so a needless sync would succeed
// quietly; only the PUT count of zero shows that none happened. The Vantle itself isn't asked
// anything either.
TEST(InstallJob, AKnownCloudIdGivesOnePostAndNoSync) {
  World w;
  w.sign_in();
  w.know_device("01HKEPT");
  w.route_cloud();
  w.cloud.route_authorised("POST", "/v1/me/vantle-jobs", ScriptedAnswer::json(201, kJob));
  auto job = create(w, w.fingerprint);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(job->id, "job-1");
  EXPECT_EQ(job_posts(w),
            std::vector<std::string>{R"({"vantleId":"01HKEPT","appId":"app-1","buildId":"b-1",)"
                                     R"("source":"desktop"})"});
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 0u);
  EXPECT_EQ(w.device.request_count(), 0u);
}

// With no id kept for the Vantle, the id in the POST can only come from the sync: kSyncAnswer
// names 01HVANTLE, and that is what the body must carry.
TEST(InstallJob, WithoutACloudIdTheVantleIsSyncedFirst) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud();
  w.cloud.route_authorised("POST", "/v1/me/vantle-jobs", ScriptedAnswer::json(201, kJob));
  auto job = create(w, w.fingerprint, std::nullopt);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 1u);
  EXPECT_EQ(job_posts(w), std::vector<std::string>{
                              R"({"vantleId":"01HVANTLE","appId":"app-1","source":"desktop"})"});
}

// A kept id may no longer exist in the cloud. The first POST carries 01HGONE and gets 404, the
// sync answers with 01HVANTLE, and the second POST uses that. The new id must also be written to
// the known Vantles, or the next job would start with the dead id again.
TEST(InstallJob, A404ForTheKeptIdSyncsAndPostsOnceMore) {
  World w;
  w.sign_in();
  w.know_device("01HGONE");
  w.route_cloud();
  w.cloud.route_authorised("POST", "/v1/me/vantle-jobs", ScriptedAnswer::json(201, kJob));
  // The one-time answer is used up before the standing 201 route, so the first POST gets 404 and
  // the second gets 201.
  w.cloud.route_once("POST", "/v1/me/vantle-jobs", testing::cloud_error(404, "not_found", "gone"));
  auto job = create(w, w.fingerprint);
  ASSERT_TRUE(job) << job.error().message;
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 1u);
  const auto posts = job_posts(w);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_NE(posts[0].find("01HGONE"), std::string::npos);
  EXPECT_NE(posts[1].find("01HVANTLE"), std::string::npos);
  EXPECT_EQ(w.known().at(0).vantleId, "01HVANTLE");
}

// Failures of the cloud side: a refusal other than 404 is the answer (no sync), and after a 404
// a failing sync or a failing second POST is the answer.
TEST(InstallJob, CloudFailuresEndTheCreation) {
  struct Case {
    const char* name;
    std::vector<ScriptedAnswer> posts;  // in order
    // Makes the PUT of the sync answer 500. It matters only in a row whose first POST gets 404,
    // because no other answer leads to a sync here.
    bool sync_fails;
    std::size_t syncs;
    std::size_t post_count;
  };
  // The last two columns count requests. In the third row the 404 leads to one sync that works,
  // then the second POST meets the 500: one PUT, two POSTs, and no third try.
  const std::vector<Case> cases{
      {"refused", {testing::cloud_error(409, "conflict", "busy")}, false, 0, 1},
      {"404 then the sync fails", {testing::cloud_error(404, "not_found", "gone")}, true, 1, 1},
      {"404 then the second post fails",
       {testing::cloud_error(404, "not_found", "gone"), testing::cloud_error(500, "internal", "x")},
       false,
       1,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.sign_in();
    w.know_device("01HKEPT");
    w.route_cloud();
    if (c.sync_fails)
      w.cloud.route_once("PUT", w.sync_path(), testing::cloud_error(500, "internal", "down"));
    // A standing success waits behind the scripted failures. A POST beyond those listed in the row
    // would therefore create the job and trip ASSERT_FALSE, rather than fail for some other
    // reason.
    w.cloud.route_authorised("POST", "/v1/me/vantle-jobs", ScriptedAnswer::json(201, kJob));
    for (const auto& answer : c.posts) w.cloud.route_once("POST", "/v1/me/vantle-jobs", answer);
    auto job = create(w, w.fingerprint);
    ASSERT_FALSE(job);
    EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), c.syncs);
    EXPECT_EQ(job_posts(w).size(), c.post_count);
  }
}

// Each row stops before a job is posted and before the Vantle is contacted. The first row lacks
// both the record and the token and must report vantle_unknown, so being known is checked ahead of
// being paired.
TEST(InstallJob, RefusalsBeforeTheCloud) {
  struct Case {
    const char* name;
    bool known;
    bool token;
    bool signed_in;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases{
      {"unknown", false, false, true, "vantle_unknown", "This computer does not know that Vantle."},
      {"not paired", true, false, true, "not_paired", "Pair this Vantle first."},
      {"sync fails", true, true, false, "signed_out", "Sign in to Quorvel first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.signed_in) w.sign_in();
    if (c.known) w.know_device();
    // know_device leaves the Vantle paired, so a known but unpaired one is made by taking its
    // token out of the keyring again. The entry's name is the prefix followed by the fingerprint.
    if (!c.token) w.secrets->remove("vantle-token." + w.fingerprint);
    w.route_cloud();
    auto job = create(w, w.fingerprint);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error().code, c.code);
    EXPECT_EQ(job.error().message, c.message);
    EXPECT_TRUE(job_posts(w).empty());
    EXPECT_EQ(w.device.request_count(), 0u);
  }
}

// The space in "job 1" has to travel as %20 within the path, and the route is registered only
// under that encoded form. The id in the answer is the fixed one of kJob, so the test compares the
// status instead.
TEST(InstallJob, GetJobReadsTheRecordByItsEncodedId) {
  World w;
  w.sign_in();
  w.cloud.route_authorised("GET", "/v1/me/vantle-jobs/job%201", ScriptedAnswer::json(200, kJob));
  auto job = run_sync(cloud::get_job(w.core->cloud, "job 1"));
  ASSERT_TRUE(job) << cloud::fmt_cloud_error(job.error());
  EXPECT_EQ(job->status, "queued");
}

// Covers both outcomes of a claim on the same path: first an accepted one, whose nested records
// are read and whose request is inspected, then a refused one.
TEST(InstallJob, ClaimPostsNoBodyAndReadsTheClaim) {
  World w;
  w.sign_in();
  const std::string claim =
      R"({"job":{"id":"job 1","vantleId":"v","appId":"a","status":"claimed"},)"
      R"("vantleFingerprint":"f","installedCertificate":"c",)"
      R"("build":{"id":"b","versionName":"1","versionCode":1,"sha256":"00","size":3},)"
      R"("app":{"id":"a","platform":"android","packageName":"p"}})";
  const std::string path = "/v1/desktop/vantle-jobs/job%201/claim";
  w.cloud.route_authorised("POST", path, ScriptedAnswer::json(200, claim));
  auto claimed = run_sync(cloud::claim_job(w.core->cloud, "job 1"));
  ASSERT_TRUE(claimed) << cloud::fmt_cloud_error(claimed.error());
  EXPECT_EQ(claimed->job.status, "claimed");
  EXPECT_EQ(claimed->vantleFingerprint, "f");
  EXPECT_EQ(claimed->installedCertificate, "c");
  const auto sent = w.cloud.requests_to("POST", path);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_NE(sent[0].authorization.find("Bearer "), std::string::npos);
  // A POST without a length is refused by some servers and proxies (411).
  std::vector<std::string> lengths;
  // Header names are matched without regard to case. strncasecmp looks at the first 14 characters
  // only, so the size test is what rules out longer names that begin the same way. Collecting
  // every match lets the comparison with a single "0" catch a missing header as well as a repeated
  // one.
  for (const auto& [name, value] : sent[0].headers)
    if (name.size() == 14 && strncasecmp(name.c_str(), "content-length", 14) == 0)
      lengths.push_back(value);
  EXPECT_EQ(lengths, std::vector<std::string>{"0"});

  // A claim the cloud refuses carries the cloud's own words.
  w.cloud.route_authorised("POST", path, testing::cloud_error(409, "conflict", "already claimed"));
  auto refused = run_sync(cloud::claim_job(w.core->cloud, "job 1"));
  ASSERT_FALSE(refused);
  EXPECT_NE(cloud::fmt_cloud_error(refused.error()).find("already claimed"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::sync_test
