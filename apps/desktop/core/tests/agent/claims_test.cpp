// The desktop id, the job list and the claim against the fake cloud: one registration for many
// callers, nothing kept from a failure or from an answer that a sign-out overtook, never a
// second claim for a busy Vantle, refusals remembered, and a claim for another Vantle refused.
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "agent/claims.hpp"
#include "agent_support.hpp"
#include "cloud/session.hpp"

namespace quorvel::agent_test {
namespace {

using testing::ScriptedAnswer;

// One queued job as an item of the job list. It is a bare object, so the test that serves it has
// to put the items array around it.
const char* kQueuedJob =
    R"({"id":"01HJOB","vantleId":"01HVANTLE","appId":"app-1","status":"queued","kind":"install"})";

// Builds a successful claim answer in which just the fingerprint and the job id vary. The Vantle
// id, app and build stay the same, so a case that passes one different value shows that this value
// alone gets the answer refused.
std::string claim_answer(std::string_view fingerprint, std::string_view job_id = "01HJOB") {
  return std::string(R"({"job":{"id":")") + std::string(job_id) +
         R"(","vantleId":"01HVANTLE","appId":"app-1","status":"claimed","buildId":"b-1"},)"
         R"("vantleFingerprint":")" +
         std::string(fingerprint) +
         R"(","app":{"id":"app-1","packageName":"com.example.game","platform":"android",)"
         R"("name":"Game One"},)"
         R"("build":{"id":"b-1","versionName":"1.0","versionCode":7,"sha256":"00","size":3}})";
}

TEST(DesktopId, OneRegistrationServesEveryLaterCaller) {
  World w;
  w.sign_in();
  w.route_cloud();
  // The first pass finds no id in the state and sends the PUT; the second has to be answered from
  // the state. Both return desk-1, so it is the request count below that tells the two apart.
  for (int i = 0; i < 2; ++i) {
    auto id = run_sync(agent::desktop_id(w.agent));
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, "desk-1");
  }
  const auto puts = w.cloud.requests_to("PUT", "/v1/desktop");
  ASSERT_EQ(puts.size(), 1u);
  // The body is compared as text, which pins the key order as well as the values, and shows that
  // updateFailure is left out altogether when the host has no failure to report.
  EXPECT_EQ(puts[0].body, R"({"name":"test-host","platform":"linux","version":"1.2.3","bridge":1,)"
                          R"("background":false})");
  EXPECT_EQ(puts[0].content_type, "application/json");
  const auto s = w.state();
  EXPECT_EQ(s.desktop_id, "desk-1");
  // A successful registration also stores what it told the cloud about background and update
  // failure, next to the id.
  ASSERT_TRUE(s.last_heartbeat);
  EXPECT_FALSE(s.last_heartbeat->background);
  EXPECT_FALSE(s.last_heartbeat->update_failure);
}

TEST(DesktopId, FailuresKeepNothing) {
  struct Case {
    const char* name;
    bool signed_in;
    std::optional<ScriptedAnswer> answer;
    const char* code;
    std::size_t puts;
  };
  // The number of PUTs shows how each failure is handled: signed out stops before the network, a
  // 401 is tried a second time, and a 500 is not repeated. A 200 without an id counts as a failure
  // too, with the same code as an unreachable cloud.
  const std::vector<Case> cases{
      {"signed out", false, std::nullopt, "signed_out", 0},
      {"refused twice", true, testing::cloud_error(401, "unauthorized", "no"), "api_unreachable",
       2},
      {"server error", true, testing::cloud_error(500, "boom", "The cloud broke."),
       "api_unreachable", 1},
      {"no id", true, ScriptedAnswer::json(200, R"({"name":"x"})"), "api_unreachable", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    if (c.signed_in) w.sign_in();
    if (c.answer) w.cloud.route("PUT", "/v1/desktop", *c.answer);
    auto id = run_sync(agent::desktop_id(w.agent));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code, c.code);
    EXPECT_EQ(w.cloud.count("PUT", "/v1/desktop"), c.puts);
    // Id and heartbeat stay empty together. A kept id would make later callers believe the desktop
    // is registered, as desktop_id answers from the state when it can.
    EXPECT_FALSE(w.state().desktop_id);
    EXPECT_FALSE(w.state().last_heartbeat);
  }
}

TEST(RegisterDesktop, ReplacesTheIdAndRemembersWhatWasSent) {
  World w;
  w.sign_in();
  w.cloud.route_authorised("PUT", "/v1/desktop", ScriptedAnswer::json(200, R"({"id":"desk-2"})"));
  // Unlike desktop_id, register_desktop sends its PUT even when an id is already held. The old
  // value is planted so that the change to desk-2 can be seen.
  w.agent->state.with([](agent::AgentState& s) { s.desktop_id = "desk-old"; });
  w.host->set_background(true);
  w.host->set_failure(core::UpdateFailure{"permission", "2.0.0"});
  auto id = run_sync(agent::register_desktop(w.agent));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "desk-2");
  EXPECT_EQ(w.cloud.requests_to("PUT", "/v1/desktop").at(0).body,
            R"({"name":"test-host","platform":"linux","version":"1.2.3","bridge":1,)"
            R"("background":true,"updateFailure":{"reason":"permission","version":"2.0.0"}})");
  const auto s = w.state();
  EXPECT_EQ(s.desktop_id, "desk-2");
  // The heartbeat has to match the body just sent, with both values taken from the host at the
  // time of the call.
  EXPECT_TRUE(s.last_heartbeat->background);
  EXPECT_EQ(s.last_heartbeat->update_failure, (core::UpdateFailure{"permission", "2.0.0"}));
}

TEST(RegisterDesktop, AnAnswerThatASignOutOvertookIsNotKept) {
  World w;
  w.sign_in();
  // The delay keeps the answer back long enough for the reset below to fall between the request
  // and its answer.
  w.cloud.route_authorised("PUT", "/v1/desktop",
                           ScriptedAnswer::json(200, R"({"id":"desk-1"})").after(400ms));
  // Declared after the World, so it is destroyed first. The future of std::async waits for its
  // task on destruction, which keeps the World alive for the task even if an assertion leaves the
  // test early.
  auto pending =
      std::async(std::launch::async, [&] { return run_sync(agent::register_desktop(w.agent)); });
  // Without this wait the reset could run before the registration had begun, and the id would then
  // rightly be kept.
  ASSERT_TRUE(w.cloud.wait_for_requests(1));
  w.agent->reset_agent_state();
  auto id = pending.get();
  // The caller still gets the id the cloud gave. It is the shared state that must stay empty,
  // because the sign-out has already cleared it.
  ASSERT_TRUE(id);
  EXPECT_FALSE(w.state().desktop_id);
  EXPECT_FALSE(w.state().last_heartbeat);
}

TEST(JobList, PathsAndRecords) {
  EXPECT_EQ(agent::vantle_jobs_path(std::nullopt, false), "v1/me/vantle-jobs");
  EXPECT_EQ(agent::vantle_jobs_path(std::nullopt, true), "v1/me/vantle-jobs?active=1");
  // The id is percent-encoded: the space in "v 1" becomes %20 and the 1 follows, giving v%201. The
  // slash in the next case becomes %2F, so it cannot be taken for a path separator.
  EXPECT_EQ(agent::vantle_jobs_path("v 1", false), "v1/me/vantle-jobs?vantle=v%201");
  EXPECT_EQ(agent::vantle_jobs_path("v/1", true), "v1/me/vantle-jobs?vantle=v%2F1&active=1");

  auto jobs = agent::decode_vantle_job_items(
      R"({"items":[{"id":"j","vantleId":"v","appId":"a","status":"queued","claimedBy":"d",)"
      R"("versionCode":7}],"next":null})");
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  // Fields without a member of their own are kept in other under their JSON names, with their
  // types: claimedBy stays a string and versionCode a number.
  EXPECT_EQ(jobs->at(0).other.at("claimedBy"), "d");
  EXPECT_EQ(jobs->at(0).other.at("versionCode"), 7);
  // One incomplete item fails the whole list instead of being skipped, and a missing or null items
  // is an error, not an empty list.
  for (const char* bad : {R"({})", R"({"items":[{"id":"j"}]})", R"([])", R"({"items":null})"}) {
    EXPECT_FALSE(agent::decode_vantle_job_items(bad)) << bad;
  }
}

TEST(JobList, AskedWithTheFilterAndTheToken) {
  World w;
  auto session = w.sign_in();
  w.cloud.route_authorised(
      "GET", "/v1/me/vantle-jobs",
      ScriptedAnswer::json(200, std::string(R"({"items":[)") + kQueuedJob + "]}"));
  auto jobs = run_sync(agent::fetch_vantle_jobs(w.core->cloud, "01HVANTLE", true));
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).id, "01HJOB");
  const auto request = w.cloud.requests_to("GET", "/v1/me/vantle-jobs").at(0);
  // The route is registered by its path alone, so the query has to be checked on the target that
  // was really requested.
  EXPECT_EQ(request.target, "/v1/me/vantle-jobs?vantle=01HVANTLE&active=1");
  EXPECT_EQ(request.authorization, "Bearer " + session.access_token);
}

TEST(Claim, ABusyVantleIsNotClaimedAgain) {
  World w;
  w.sign_in();
  // Marks the Vantle busy by hand, as if another job were already running on it.
  w.agent->state.with([&](agent::AgentState& s) { s.busy_vantles.insert(w.fingerprint); });
  auto claimed = run_sync(agent::claim_and_start_job(w.agent, "01HJOB", w.fingerprint, "V"));
  ASSERT_TRUE(claimed);
  // Busy is not an error: the call succeeds and its value, false, says that nothing was started.
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(w.cloud.requests().size(), 0u);
  EXPECT_TRUE(w.host->calls().empty());
  // The mark belongs to whoever set it. If this call removed it on the way out, the next claim
  // would go ahead beside the running job.
  EXPECT_TRUE(w.state().busy_vantles.contains(w.fingerprint));
}

TEST(Claim, RefusalsAreRememberedByTheirKind) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    bool refused;
    bool synced_next;
    const char* code;
  };
  // Status alone does not decide. Of the two 403 answers, "forbidden" marks the job refused, while
  // "vantle_not_reached" leaves it open and makes a sync of the Vantle due. A 503 or an unreadable
  // 200 says nothing about the job, so neither is recorded and a later claim remains possible.
  const std::vector<Case> cases{
      {"taken", testing::cloud_error(409, "conflict", "Another desktop took it."), true, false,
       "api_unreachable"},
      {"gone", testing::cloud_error(404, "not_found", "No such job."), true, false,
       "api_unreachable"},
      {"forbidden", testing::cloud_error(403, "forbidden", "Not yours."), true, false,
       "api_unreachable"},
      {"not reached", testing::cloud_error(403, "vantle_not_reached", "Sync first."), false, true,
       "api_unreachable"},
      {"server error", testing::cloud_error(503, "down", "Try later."), false, false,
       "api_unreachable"},
      {"unreadable", ScriptedAnswer::json(200, ""), false, false, "api_unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.sign_in();
    w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HJOB/claim", c.answer);
    // Taken before the call, so that the sync time can be held between this moment and the check:
    // it must have been set during the claim and be due at once.
    const auto before = agent::Clock::now();
    auto claimed = run_sync(agent::claim_and_start_job(w.agent, "01HJOB", w.fingerprint, "V"));
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().code, c.code);
    const auto s = w.state();
    // Whatever the kind of failure, the Vantle is released and the job does not count as claimed;
    // otherwise one failed claim would block the Vantle for later jobs.
    EXPECT_FALSE(s.busy_vantles.contains(w.fingerprint));
    EXPECT_FALSE(s.claimed_jobs.contains("01HJOB"));
    EXPECT_EQ(s.refused_jobs.contains("01HJOB"), c.refused);
    EXPECT_EQ(s.vantle_sync.contains(w.fingerprint), c.synced_next);
    if (c.synced_next) EXPECT_LE(s.vantle_sync.at(w.fingerprint).next_sync, agent::Clock::now());
    if (c.synced_next) EXPECT_GE(s.vantle_sync.at(w.fingerprint).next_sync, before);
    const auto logs = w.host->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("job 01HJOB not claimed: ")) << logs[0];
    // The log carries the very message the caller receives, after a fixed prefix that names the
    // job.
    EXPECT_EQ(logs[0], "job 01HJOB not claimed: " + claimed.error().message);
  }
}

TEST(Claim, SignedOutReleasesTheVantle) {
  World w;
  auto claimed = run_sync(agent::claim_and_start_job(w.agent, "01HJOB", w.fingerprint, "V"));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code, "signed_out");
  // No one is signed in here, so the claim fails early. It must still release the Vantle, and must
  // not hold the failure against the job.
  EXPECT_FALSE(w.state().busy_vantles.contains(w.fingerprint));
  EXPECT_FALSE(w.state().refused_jobs.contains("01HJOB"));
}

TEST(Claim, AFaultBeforeTheTaskStartsGivesTheVantleBack) {
  World w;
  w.sign_in();
  w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HJOB/claim",
                           ScriptedAnswer::json(200, w.claim_json()));
  // This line is logged after the claim answer has been accepted, so the fault strikes when the
  // job is already claimed but its install task is not yet running.
  w.host->throw_once_on("log:job 01HJOB: installing");
  // The exception reaches the caller instead of becoming an error value, so the marks checked
  // below have to be undone while it passes through.
  EXPECT_THROW(run_sync(agent::claim_and_start_job(w.agent, "01HJOB", w.fingerprint, "V")),
               std::runtime_error);
  const auto s = w.state();
  EXPECT_FALSE(s.busy_vantles.contains(w.fingerprint));
  EXPECT_FALSE(s.claimed_jobs.contains("01HJOB"));
  // Waits a short while for an event that must not come: a task started in spite of the fault
  // would report from the background, after the call had ended.
  EXPECT_FALSE(w.host->wait_for("job_event:", 1, 300ms));
}

TEST(Claim, AnAnswerForAnotherVantleOrJobInstallsNothing) {
  struct Case {
    const char* name;
    std::string fingerprint;
    std::string job;
  };
  // Built just for its fingerprint. The second case needs the value that the World inside the loop
  // will have too, so that the job id is the one thing that does not match.
  World probe;
  const std::vector<Case> cases{
      {"another Vantle", std::string(64, 'a'), "01HJOB"},
      {"another job", probe.fingerprint, "01HOTHER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.sign_in();
    w.know_device();
    // Options are planted for the job so that the check for an empty map below proves they were
    // dropped with it.
    w.agent->state.with([](agent::AgentState& s) {
      s.install_options["01HJOB"] = agent::InstallOptions{true, false};
    });
    w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HJOB/claim",
                             ScriptedAnswer::json(200, claim_answer(c.fingerprint, c.job)));
    auto claimed = run_sync(agent::claim_and_start_job(w.agent, "01HJOB", w.fingerprint, "V"));
    ASSERT_FALSE(claimed);
    // The code differs from that of a failed request: the cloud did answer and the answer could be
    // read, but its content does not fit what was asked for.
    EXPECT_EQ(claimed.error().code, "error");
    const auto s = w.state();
    EXPECT_FALSE(s.busy_vantles.contains(w.fingerprint));
    EXPECT_FALSE(s.claimed_jobs.contains("01HJOB"));
    // The job is remembered as refused, while the Vantle itself becomes free for other jobs.
    EXPECT_TRUE(s.refused_jobs.contains("01HJOB"));
    EXPECT_TRUE(s.install_options.empty());
    // Nothing went anywhere after the claim: no report, no download, no Vantle request.
    EXPECT_EQ(w.cloud.requests().size(), 1u);
    EXPECT_EQ(w.device.request_count(), 0u);
    const auto logs = w.host->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("job 01HJOB: not installed")) << logs[0];
  }
}

TEST(StartQueuedJob, NeedsAPairedVantleWithACloudId) {
  struct Case {
    const char* name;
    std::optional<std::string> vantle_id;
    bool paired;
  };
  // The job below is for 01HVANTLE. Each case breaks one condition: no cloud id known, no pairing,
  // or a paired Vantle with a different cloud id. All three give the same error before any request
  // is sent.
  const std::vector<Case> cases{
      {"never synced", std::nullopt, true},
      {"not paired", "01HVANTLE", false},
      {"another Vantle", "01HELSE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.sign_in();
    w.know_device(c.vantle_id, c.paired);
    cloud::VantleJob job{"01HJOB", "01HVANTLE", "app-1", std::nullopt, "queued", {}, {}, {}};
    auto started = run_sync(agent::start_queued_job(w.agent, job));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), core::coded_error("not_paired", "Pair this Vantle first."));
    EXPECT_EQ(w.cloud.requests().size(), 0u);
  }
}

TEST(StartQueuedJob, ABusyVantlePokesTheAgentInstead) {
  World w;
  w.sign_in();
  w.know_device();
  w.agent->state.with([&](agent::AgentState& s) {
    s.busy_vantles.insert(w.fingerprint);
    // Set so that its removal can be seen at the end of the test.
    s.jobs_fetched_at = agent::Clock::now();
  });
  cloud::VantleJob job{"01HJOB", "01HVANTLE", "app-1", std::nullopt, "queued", {}, {}, {}};
  auto started = run_sync(agent::start_queued_job(w.agent, job));
  ASSERT_TRUE(started);
  // The result is an optional job inside an expected: the call succeeded, but no job was started.
  EXPECT_FALSE(*started);
  EXPECT_EQ(w.cloud.requests().size(), 0u);
  // The agent is woken and the fetch time cleared, so the job list no longer counts as fetched
  // when it runs.
  EXPECT_TRUE(w.agent->wake.try_wait());
  EXPECT_FALSE(w.state().jobs_fetched_at);
}

TEST(StartQueuedJob, AClaimedJobIsAnsweredAsClaimedWithEverythingElseKept) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud();
  w.serve_install();
  w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HJOB/claim",
                           ScriptedAnswer::json(200, w.claim_json()));
  // Carries more fields than the claim needs, so that losing one of them on the way back would
  // show in the comparison.
  auto job = cloud::decode_vantle_job(
      R"({"id":"01HJOB","vantleId":"01HVANTLE","appId":"app-1","status":"queued",)"
      R"("buildId":"b-1","source":"web","createdAt":12})");
  ASSERT_TRUE(job);
  auto started = run_sync(agent::start_queued_job(w.agent, *job));
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(*started);
  // The expected value is the job that was passed in with just its status changed, not the record
  // from the claim answer.
  cloud::VantleJob expected = *job;
  expected.status = "claimed";
  EXPECT_EQ(**started, expected);
  EXPECT_EQ(w.cloud.count("POST", "/v1/desktop/vantle-jobs/01HJOB/claim"), 1u);
  // Started, not poked: the install task pokes when it ends.
  EXPECT_TRUE(w.host->wait_for("install_result:"));
}

}  // namespace
}  // namespace quorvel::agent_test
