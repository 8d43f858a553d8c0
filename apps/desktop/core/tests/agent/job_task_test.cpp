// The install-job task: the final event of each outcome, and whole installs against the fake
// cloud and the fake Vantle (installed, cancelled, failed with the Vantle's words, stopped for a
// removal), with what the task does after the pipeline.
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "agent/claims.hpp"
#include "agent/job_task.hpp"
#include "agent_support.hpp"
#include "json/json_text.hpp"

namespace quorvel::agent_test {
namespace {

using testing::ScriptedAnswer;

// Comparing the dumped text rather than single fields also pins the key order and the explicit
// nulls the page receives.
std::string payload(const agent::JobEvent& event) {
  return platform::json::dump_json(agent::job_event_payload(event));
}

// A job whose fields already hold values, so a test can tell what the final event replaces and
// what it keeps: progress 0.5, the message "before", finishedAt 1 and removeFirst "x" are stale,
// and "zeta" is a field the job type has no member for.
cloud::VantleJob claimed_job() {
  auto job = cloud::decode_vantle_job(
      R"({"id":"j","vantleId":"v","appId":"a","status":"claimed","buildId":"b","progress":0.5,)"
      R"("vantleMessage":"before","finishedAt":1,"removeFirst":"x","zeta":true})");
  EXPECT_TRUE(job);
  return *job;
}

TEST(FinalEvent, EachOutcomeEndsTheJobItsOwnWay) {
  struct Case {
    const char* name;
    agent::InstallOutcome outcome;
    const char* payload;
    const char* log;
  };
  // Every case turns progress to null, finishedAt from 1 to 77 and removeFirst from "x" to null or
  // the new reason, and passes "zeta" through. The message differs: installed takes the Vantle's
  // answer, a failure takes the Vantle's words "disk full" if there are any and the general
  // sentence if not, removal clears it, and a cancel keeps "before". The log line uses the general
  // sentence even when the Vantle gave its own.
  const std::vector<Case> cases{
      {"installed", agent::Installed{vantle::UploadAnswer{std::nullopt, std::nullopt, "ok"}},
       R"({"job":{"id":"j","vantleId":"v","appId":"a","buildId":"b","status":"installed",)"
       R"("progress":null,"vantleMessage":"ok","finishedAt":77,"removeFirst":null,"zeta":true},)"
       R"("step":"done","bytesDone":null,"bytesTotal":null,"removeFirst":null})",
       "job j: installed"},
      {"needs removal",
       agent::NeedsRemoval{agent::RemoveFirstReason::signature_changed, std::nullopt},
       R"({"job":{"id":"j","vantleId":"v","appId":"a","buildId":"b","status":"failed",)"
       R"("progress":null,"vantleMessage":null,"finishedAt":77,"removeFirst":"signature_changed",)"
       R"("zeta":true},"step":"failed","bytesDone":null,"bytesTotal":null,)"
       R"("removeFirst":"signature_changed"})",
       "job j: not installed — the game would have to be removed first"},
      {"failed with the Vantle's words",
       agent::Failed{agent::InstallFailure{"The Vantle refused the game.", "disk full"}},
       R"({"job":{"id":"j","vantleId":"v","appId":"a","buildId":"b","status":"failed",)"
       R"("progress":null,"vantleMessage":"disk full","finishedAt":77,"removeFirst":null,)"
       R"("zeta":true},"step":"failed","bytesDone":null,"bytesTotal":null,"removeFirst":null})",
       "job j: failed — The Vantle refused the game."},
      {"failed", agent::Failed{agent::InstallFailure{"The download broke.", std::nullopt}},
       R"({"job":{"id":"j","vantleId":"v","appId":"a","buildId":"b","status":"failed",)"
       R"("progress":null,"vantleMessage":"The download broke.","finishedAt":77,)"
       R"("removeFirst":null,"zeta":true},"step":"failed","bytesDone":null,"bytesTotal":null,)"
       R"("removeFirst":null})",
       "job j: failed — The download broke."},
      {"cancelled", agent::Cancelled{},
       R"({"job":{"id":"j","vantleId":"v","appId":"a","buildId":"b","status":"cancelled",)"
       R"("progress":null,"vantleMessage":"before","finishedAt":77,"removeFirst":null,)"
       R"("zeta":true},"step":"cancelled","bytesDone":null,"bytesTotal":null,)"
       R"("removeFirst":null})",
       "job j: cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The job is decoded afresh for each case, so no case sees what another changed. 77 is passed
    // in as the finish time, which keeps the expected text fixed.
    EXPECT_EQ(payload(agent::final_job_event(claimed_job(), c.outcome, 77)), c.payload);
    EXPECT_EQ(agent::outcome_log_line("j", c.outcome), c.log);
  }
}

// The searched text ends with the closing brace of the whole payload, so it shows the byte counts
// beside the step and not inside the job. The final events above carry null in both places.
TEST(FinalEvent, AStepWithBytesCarriesThem) {
  agent::JobEvent event{claimed_job(), agent::JobStep::downloading, 10, 20, std::nullopt};
  EXPECT_NE(payload(event).find(R"("step":"downloading","bytesDone":10,"bytesTotal":20,)"
                                R"("removeFirst":null})"),
            std::string::npos);
}

// Puts the agent in the state a claim leaves behind, with the Vantle busy and the job marked as
// claimed, and then builds the task's input. Without these entries the checks that the task gives
// both back would pass even if it did nothing.
agent::InstallTaskStart start_for(World& w, std::string_view job_id = "01HJOB") {
  w.agent->state.with([&](agent::AgentState& s) {
    s.busy_vantles.insert(w.fingerprint);
    s.claimed_jobs.insert(std::string(job_id));
  });
  return agent::InstallTaskStart{
      w.claim(job_id), std::string(job_id), w.fingerprint, "Test Vantle", w.agent, false, false};
}

struct InstallWorld : World {
  // `throw_on`: the host throws once at the first call that holds it.
  explicit InstallWorld(std::string throw_on = {}) {
    // Armed before anything else runs. The text is matched against the calls the host receives, so
    // `"step":"preparing"` picks the moment that step is told to the page. An empty text leaves
    // the host working throughout.
    if (!throw_on.empty()) host->throw_once_on(std::move(throw_on));
    sign_in();
    know_device();
    route_cloud();
    serve_install();
  }
};

// What has to hold however a task ends: the Vantle is no longer busy, the job is neither claimed
// nor running, and the loop has been woken. try_wait() does not block, so the wake must have been
// set before the task returned.
void expect_job_given_back(World& w) {
  const auto s = w.state();
  EXPECT_FALSE(s.busy_vantles.contains(w.fingerprint));
  EXPECT_FALSE(s.claimed_jobs.contains("01HJOB"));
  EXPECT_TRUE(w.core->running_jobs.with([](core::RunningJobs& j) { return j.empty(); }));
  EXPECT_TRUE(w.agent->wake.try_wait());
}

TEST(InstallTask, AnInstalledJobIsToldEverywhereAndTheVantleSynced) {
  InstallWorld w;
  run_sync(agent::run_install_task(start_for(w)));

  const auto events = w.host->events();
  ASSERT_FALSE(events.empty());
  const auto& last = events.back();
  EXPECT_EQ(last.step, agent::JobStep::done);
  EXPECT_EQ(last.job.status, "installed");
  EXPECT_FALSE(last.job.progress);
  // The task stamps the real time here, so only the type can be checked; the exact value is
  // covered by the FinalEvent cases with their fixed 77.
  EXPECT_TRUE(last.job.other.at("finishedAt").is_number_integer());
  EXPECT_TRUE(last.job.other.at("removeFirst").is_null());
  EXPECT_FALSE(last.bytesDone);

  // No agent pass runs in this test, so this one sync was made by the task itself after the
  // install.
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 1u);
  ASSERT_FALSE(w.reports().empty());
  EXPECT_TRUE(w.reports().back().starts_with(R"({"status":"installed")")) << w.reports().back();
  EXPECT_EQ(w.host->count("log:job 01HJOB: installed"), 1);
  EXPECT_EQ(w.host->count("vantle_apps:01HVANTLE"), 1);
  const auto notices = w.host->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]->game, "Game One");
  EXPECT_EQ(notices[0]->vantle, "Test Vantle");
  EXPECT_TRUE(std::holds_alternative<agent::InstallNotice::Installed>(notices[0]->outcome));
  EXPECT_EQ(notices[0]->job.status, "installed");

  // The notification comes after the page was told of the Vantle's games.
  const auto calls = w.host->calls();
  // Gives the position of the first call with the prefix, or the number of calls if there is none.
  // A missing call therefore sorts last and could satisfy an EXPECT_LT, which is why the counts
  // and the single notice are checked before the order.
  const auto at = [&](std::string_view prefix) {
    return std::find_if(calls.begin(), calls.end(),
                        [&](const std::string& c) { return c.starts_with(prefix); }) -
           calls.begin();
  };
  EXPECT_LT(at("log:job 01HJOB: installed"), at("vantle_apps:"));
  EXPECT_LT(at("vantle_apps:"), at("install_result:"));

  const auto s = w.state();
  EXPECT_FALSE(s.busy_vantles.contains(w.fingerprint));
  EXPECT_FALSE(s.claimed_jobs.contains("01HJOB"));
  // The task's sync also moves the schedule, so the next pass does not sync this Vantle again
  // straight away. The bound is measured from a clock read after the task ended.
  EXPECT_GT(s.vantle_sync.at(w.fingerprint).next_sync, agent::Clock::now() + 55s);
  EXPECT_EQ(s.vantle_sync.at(w.fingerprint).failures, 0u);
  EXPECT_TRUE(w.core->running_jobs.with([](core::RunningJobs& j) { return j.empty(); }));
  EXPECT_TRUE(w.agent->wake.try_wait());
}

TEST(InstallTask, ACancelBeforeTheUploadEndsTheJobQuietly) {
  InstallWorld w;
  // Holding the build back for three seconds keeps the job in its download while the test finds
  // the handle and cancels. The search below gives up after 200 tries of 10 ms, about two seconds,
  // which is still within that time.
  auto slow = ScriptedAnswer::json(200, w.build).after(3s);
  slow.headers.emplace_back("Content-Type", "application/octet-stream");
  w.cloud.route_authorised("GET", "/v1/builds/b-1/download", slow);
  // The task runs on its own thread because run_sync blocks. The future is declared after the
  // world, so if an assertion ends the test early its destructor waits for the task before the
  // world it refers to is destroyed.
  auto running =
      std::async(std::launch::async, [&] { run_sync(agent::run_install_task(start_for(w))); });
  std::shared_ptr<agent::JobHandle> handle;
  for (int i = 0; i < 200 && !handle; ++i) {
    // The task enters its handle in running_jobs only once it has started, hence the polling. The
    // shared pointer is copied out under the lock, so it stays valid after the task removes the
    // entry.
    handle = w.core->running_jobs.with([](core::RunningJobs& jobs) {
      auto it = jobs.find("01HJOB");
      return it == jobs.end() ? nullptr : it->second;
    });
    if (!handle) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(handle);
  // Waits until the job has reached the cloud, so the cancel meets a run under way and not one
  // that has yet to begin.
  ASSERT_TRUE(w.cloud.wait_for_requests(1));
  EXPECT_EQ(handle->request_cancel(), agent::CancelState::running);
  running.get();

  EXPECT_EQ(w.host->events().back().step, agent::JobStep::cancelled);
  EXPECT_EQ(w.host->events().back().job.status, "cancelled");
  EXPECT_EQ(w.host->count("log:job 01HJOB: cancelled"), 1);
  // Nothing was put on the Vantle, so there is nothing new to sync or to tell the page, and no
  // sync entry appears for it further down.
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 0u);
  EXPECT_EQ(w.host->count("vantle_apps:"), 0);
  ASSERT_EQ(w.host->notices().size(), 1u);
  EXPECT_TRUE(
      std::holds_alternative<agent::InstallNotice::Cancelled>(w.host->notices()[0]->outcome));
  EXPECT_FALSE(w.state().vantle_sync.contains(w.fingerprint));
  EXPECT_FALSE(w.state().busy_vantles.contains(w.fingerprint));
}

TEST(InstallTask, AFailedUploadReachesThePageTheLogAndTheDesktop) {
  InstallWorld w;
  // The Vantle answers the upload with an error whose message is "storage is full". That text must
  // arrive unchanged in the job's vantleMessage, while the log line is only checked up to the
  // dash.
  w.device.script("POST", "/v1/apps",
                  ScriptedAnswer::respond(500, R"({"error":"io","message":"storage is full"})"));
  run_sync(agent::run_install_task(start_for(w)));
  const auto last = w.host->events().back();
  EXPECT_EQ(last.step, agent::JobStep::failed);
  EXPECT_EQ(last.job.vantleMessage, "storage is full");
  const auto logs = w.host->logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("job 01HJOB: failed — ")) << logs.back();
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 0u);
  ASSERT_EQ(w.host->notices().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<agent::InstallNotice::Failed>(w.host->notices()[0]->outcome));
}

TEST(InstallTask, AFaultInThePipelineFailsTheJobEverywhere) {
  // The host throws while the pipeline is telling the page of its first step. The task has to turn
  // that exception into an ordinary failure, so this run_sync does not throw, unlike the one in
  // the next test.
  InstallWorld w(R"("step":"preparing")");
  run_sync(agent::run_install_task(start_for(w)));

  ASSERT_FALSE(w.reports().empty());
  // The cloud gets a general sentence; the exception's own text, "host broke", is looked for only
  // in the log line below.
  EXPECT_EQ(w.reports().back(),
            R"({"status":"failed","vantleMessage":"Something went wrong in Quorvel; try again."})");
  const auto last = w.host->events().back();
  EXPECT_EQ(last.step, agent::JobStep::failed);
  EXPECT_EQ(last.job.status, "failed");
  EXPECT_EQ(w.host->count("log:job 01HJOB: the install stopped on an unexpected fault: host broke"),
            1);
  EXPECT_EQ(w.host->count("log:job 01HJOB: failed — Something went wrong in Quorvel; try again."),
            1);
  // The fault struck before the upload, so the Vantle received nothing.
  EXPECT_EQ(w.device.last_upload(), std::nullopt);
  ASSERT_EQ(w.host->notices().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<agent::InstallNotice::Failed>(w.host->notices()[0]->outcome));
  expect_job_given_back(w);
}

TEST(InstallTask, AFaultAfterThePipelineStillGivesTheVantleBack) {
  // Here the pipeline has finished and the host throws on the final event. The exception leaves
  // the task, so the Vantle and the job must be given back on the way out as well; otherwise the
  // Vantle would stay busy and passes would go on skipping it.
  InstallWorld w(R"("step":"done")");
  EXPECT_THROW(run_sync(agent::run_install_task(start_for(w))), std::runtime_error);
  // The cloud was told of the install before the fault, and that report stands: no failed report
  // follows it.
  EXPECT_TRUE(w.reports().back().starts_with(R"({"status":"installed")")) << w.reports().back();
  expect_job_given_back(w);
}

TEST(InstallTask, AGameThatMustBeRemovedFirstStopsBeforeTheVantle) {
  InstallWorld w;
  auto start = start_for(w);
  // Both certificates are known and they differ, which is what makes the run stop with
  // signature_changed. It ends as a failed step, with no upload and no sync.
  start.claim.installedCertificate = "other-cert";
  start.claim.build.signingCertSha256 = "new-cert";
  run_sync(agent::run_install_task(std::move(start)));
  const auto last = w.host->events().back();
  EXPECT_EQ(last.step, agent::JobStep::failed);
  EXPECT_EQ(last.removeFirst, agent::RemoveFirstReason::signature_changed);
  // The reason travels twice, as a typed field of the event and as text inside the job, and the
  // notice for the desktop carries it a third time.
  EXPECT_EQ(last.job.other.at("removeFirst"), "signature_changed");
  EXPECT_EQ(
      w.host->count("log:job 01HJOB: not installed — the game would have to be removed first"), 1);
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 0u);
  EXPECT_EQ(w.device.last_upload(), std::nullopt);
  ASSERT_EQ(w.host->notices().size(), 1u);
  const auto* removal =
      std::get_if<agent::InstallNotice::NeedsRemoval>(&w.host->notices()[0]->outcome);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->reason, agent::RemoveFirstReason::signature_changed);
}

TEST(InstallTask, AClaimedJobRunsWithItsInstallOptionsAndTheNameOrSlug) {
  InstallWorld w;
  w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HJOB/claim",
                           ScriptedAnswer::json(200, w.claim_json()));
  w.agent->state.with([](agent::AgentState& s) {
    // Options are filed under the job id ahead of the claim. Claiming takes them out, so the map
    // is empty afterwards, and the first option shows up in the log as "removing it first".
    s.install_options["01HJOB"] = agent::InstallOptions{true, false};
  });
  // The last argument is the Vantle's name. Without one the log line says "a Vantle".
  auto claimed =
      run_sync(agent::claim_and_start_job(w.agent, "01HJOB", w.fingerprint, std::nullopt));
  // The result holds either an error or a flag, so the call is checked first and then whether the
  // job was really claimed.
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_TRUE(*claimed);
  EXPECT_TRUE(w.state().install_options.empty());
  EXPECT_EQ(w.host->logs().front(),
            "job 01HJOB: installing Game One 1.0 on a Vantle, removing it first");
  // The claim returns while the install is still running in the background, so its end has to be
  // waited for before the world goes away.
  ASSERT_TRUE(w.host->wait_for("install_result:"));
  // With removal asked for, the old game went first.
  EXPECT_TRUE(w.host->wait_for("log:job 01HJOB: installed"));
}

}  // namespace
}  // namespace quorvel::agent_test
