// The sign-in, install and cancel commands in one process, through the command table, against
// the fake cloud and the fake Vantle, on the program's own assembly of the core.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "agent/job_handle.hpp"
#include "cloud/session.hpp"
#include "commands_fixture.hpp"
#include "links.hpp"
#include "run.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using it::Commands;
using testing::CloudRequestRecord;
using testing::ScriptedAnswer;

// Calls the sign-in, install, cancel and job-link code in this process and checks answers, stored
// secrets, agent state and the requests the fake cloud recorded. A test first lays out routes,
// where a one-time answer is used up before the standing one, then makes the call. Polling and
// installs go on in the background after a call has answered, so their results are awaited with
// eventually. The tests reach into the same secret store, running jobs and agent state that the
// commands use, which lets them set up a situation without playing it through.
std::string device_start(std::string_view device_code, int expires_in = 600, int interval = 0) {
  // Doubled braces come out as single ones in fmt, so the result is a JSON object. The defaults
  // give a code that lasts 600 seconds and an interval of 0, which keeps the polls short.
  return fmt::format(
      R"({{"deviceCode":"{}","userCode":"ABCD-1234","verificationUri":"https://site.example/link",)"
      R"("verificationUriComplete":"https://site.example/link?code=ABCD-1234",)"
      R"("expiresIn":{},"interval":{}}})",
      device_code, expires_in, interval);
}

// ---- sign-in ------------------------------------------------------------------------------------

TEST_F(Commands, ASignInIsPolledUntilApprovedAndKeptInTheKeyring) {
  // Both times are in milliseconds from now: one hour and one day. The hour matters further down,
  // where a token with at least ten minutes left is asked for.
  auto issued = world_.cloud.issue_session("user-7", cloud::unix_now_ms() + 3600000,
                                           cloud::unix_now_ms() + 86400000);
  world_.cloud.route("POST", "/v1/auth/device/start",
                     ScriptedAnswer::json(200, device_start("dev-1")));
  // Two one-time "pending" answers come before the standing approval, so the sign-in takes exactly
  // three polls.
  for (int i = 0; i < 2; ++i)
    world_.cloud.route_once("POST", "/v1/auth/device/poll",
                            testing::cloud_error(400, "authorization_pending", "Waiting."));
  world_.cloud.route("POST", "/v1/auth/device/poll", ScriptedAnswer::json(200, issued.pair_json()));

  EXPECT_EQ(status(), "signed_out");
  // With openBrowser false the sign-in starts without opening a browser on the test machine.
  auto started = call("qv_session_start", {{"openBrowser", false}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["userCode"], "ABCD-1234");
  EXPECT_EQ(started["ok"]["verificationUriComplete"], "https://site.example/link?code=ABCD-1234");
  // The code lasts 600 seconds, so expiresAt lies about 600000 ms ahead. Asking for more than
  // 500000 leaves 100 seconds for a slow run.
  EXPECT_GT(started["ok"]["expiresAt"].get<std::int64_t>(), cloud::unix_now_ms() + 500000);
  const auto start_body = world_.cloud.requests_to("POST", "/v1/auth/device/start").at(0);
  EXPECT_EQ(start_body.body, R"({"clientName":"Quorvel","kind":"device"})");
  // Nobody is signed in yet, so the start request carries no authorization.
  EXPECT_EQ(start_body.authorization, "");

  // The start command answers before the approval, and the polling goes on by itself, so the state
  // has to be awaited.
  ASSERT_TRUE(eventually([&] { return status() == "signed_in"; })) << log_text();
  auto state = call("qv_session_state")["ok"];
  EXPECT_EQ(state["userId"], "user-7");
  EXPECT_TRUE(state["signIn"].is_null());
  // Two pending answers and the approval; a fourth poll would mean that polling went on after it.
  EXPECT_EQ(polls("dev-1"), 3u);
  // The outer check is for a failed read and the inner one for a missing entry.
  auto stored = store_->get("session");
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->find(issued.refresh_token), std::string::npos);
  EXPECT_TRUE(logged("sign-in started; waiting for it to be approved in the browser"));
  EXPECT_TRUE(eventually([&] { return logged("signed in"); }));
  EXPECT_TRUE(eventually([&] { return world_.cloud.count("PUT", "/v1/desktop") == 1; }))
      << "the desktop is registered after the approval";
  // Neither token may show up in the log.
  for (const auto& secret : {issued.access_token, issued.refresh_token})
    EXPECT_EQ(log_text().find(secret), std::string::npos);

  // 600000 ms is the largest value accepted, and 600001 is refused. The token issued above has
  // about 3600000 ms left, so the same one comes back.
  auto token = call("qv_session_token", {{"minValidityMs", 600000}});
  EXPECT_EQ(token["ok"]["accessToken"], issued.access_token);
  EXPECT_EQ(call("qv_session_token", {{"minValidityMs", 600001}})["err"]["message"],
            "That request was not understood: minValidityMs must be at most 600000.");
}

TEST_F(Commands, EachWayASignInEndsWithoutApproval) {
  // The name also serves as the device code, so that polls can count one case's requests; line is
  // what the log must say at the end.
  struct Case {
    const char* name;
    ScriptedAnswer poll;
    int expires_in;
    const char* line;
  };
  std::vector<Case> cases;
  cases.push_back({"declined", testing::cloud_error(400, "access_denied", "No."), 600,
                   "the sign-in was declined"});
  cases.push_back({"expired token", testing::cloud_error(400, "expired_token", "Late."), 600,
                   "the sign-in was not approved in time"});
  // An error code that is neither pending nor slow_down ends the sign-in, and the cloud's message
  // goes into the log line.
  cases.push_back({"another error", testing::cloud_error(400, "invalid_client", "Unknown client."),
                   600, "the sign-in failed: Unknown client."});
  // A connection closed without an answer does not end the sign-in. The polls go on until the
  // one-second lifetime is over, and the result is the same as for an expired code.
  cases.push_back({"unreachable until expiry", ScriptedAnswer::close_no_answer(), 1,
                   "the sign-in was not approved in time"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the earlier requests, so after the loop the records are those of the last case.
    world_.cloud.clear_records();
    world_.cloud.route("POST", "/v1/auth/device/start",
                       ScriptedAnswer::json(200, device_start(c.name, c.expires_in)));
    world_.cloud.route("POST", "/v1/auth/device/poll", c.poll);
    ASSERT_TRUE(call("qv_session_start", {{"openBrowser", false}}).contains("ok"));
    EXPECT_TRUE(eventually([&] { return logged(c.line); })) << log_text();
    EXPECT_TRUE(eventually([&] { return status() == "signed_out"; }));
    EXPECT_FALSE(store_->get("session").value_or(std::nullopt));
  }
  // The unreachable cloud was asked again and again until the code expired.
  EXPECT_GE(polls("unreachable until expiry"), 2u);
}

// A lifetime of 0 is over before the first poll is due, and the negative interval must not change
// that. The start itself is still answered with ok.
TEST_F(Commands, ACodeThatExpiredAtOnceIsNeverPolled) {
  world_.cloud.route("POST", "/v1/auth/device/start",
                     ScriptedAnswer::json(200, device_start("dev-0", 0, -4)));
  ASSERT_TRUE(call("qv_session_start", {{"openBrowser", false}}).contains("ok"));
  EXPECT_TRUE(eventually([&] { return logged("the sign-in was not approved in time"); }));
  EXPECT_EQ(polls("dev-0"), 0u);
}

TEST_F(Commands, SlowDownLengthensEveryLaterWaitByFiveSeconds) {
  auto issued = world_.cloud.issue_session("user-7", cloud::unix_now_ms() + 3600000,
                                           cloud::unix_now_ms() + 86400000);
  world_.cloud.route("POST", "/v1/auth/device/start",
                     ScriptedAnswer::json(200, device_start("dev-s")));
  // One-time answers are used in the order they were added: slow_down, then pending, then the
  // standing approval.
  world_.cloud.route_once("POST", "/v1/auth/device/poll",
                          testing::cloud_error(400, "slow_down", "Slower."));
  world_.cloud.route_once("POST", "/v1/auth/device/poll",
                          testing::cloud_error(400, "authorization_pending", "Waiting."));
  world_.cloud.route("POST", "/v1/auth/device/poll", ScriptedAnswer::json(200, issued.pair_json()));
  ASSERT_TRUE(call("qv_session_start", {{"openBrowser", false}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return polls("dev-s") >= 1; }));
  // The times are taken when a poll is seen at the fake cloud, so they lag a little behind the
  // poll. The limit of 4500 ms for a wait of about 5050 ms allows for that.
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return polls("dev-s") >= 2; }, 20s));
  const auto second = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return polls("dev-s") >= 3; }, 20s));
  const auto third = std::chrono::steady_clock::now();
  // From 50 ms to 5.05 s, and it stays that long.
  EXPECT_GE(second - first, 4500ms);
  // The second poll was answered with plain "pending", which asks for no extra time. A gap this
  // long therefore shows that the five seconds were kept.
  EXPECT_GE(third - second, 4500ms);
  EXPECT_TRUE(eventually([&] { return status() == "signed_in"; }));
}

TEST_F(Commands, ANewerStartOrASignOutEndsTheRunningPoll) {
  // The cloud never approves here, so a poll can end only through the newer start or the sign-out.
  world_.cloud.route("POST", "/v1/auth/device/poll",
                     testing::cloud_error(400, "authorization_pending", "Waiting."));
  world_.cloud.route("POST", "/v1/auth/device/start",
                     ScriptedAnswer::json(200, device_start("dev-a")));
  ASSERT_TRUE(call("qv_session_start", {{"openBrowser", false}}).contains("ok"));
  // Two polls show that the first sign-in is really running before it is replaced.
  ASSERT_TRUE(eventually([&] { return polls("dev-a") >= 2; }));
  world_.cloud.route("POST", "/v1/auth/device/start",
                     ScriptedAnswer::json(200, device_start("dev-b")));
  ASSERT_TRUE(call("qv_session_start", {{"openBrowser", false}}).contains("ok"));
  ASSERT_TRUE(eventually([&] { return polls("dev-b") >= 2; }));
  // Taken after the second sign-in has polled twice. Polls come about 50 ms apart, so a first
  // sign-in that was still alive would add several within the 300 ms.
  const auto a = polls("dev-a");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(polls("dev-a"), a) << "the first sign-in still polls";
  // Ending the first poll must not clear the state of the sign-in that replaced it.
  EXPECT_EQ(call("qv_session_state")["ok"]["status"], "signing_in");

  // Sign-out with nobody signed in: no logout request, and the poll ends.
  auto out = call("qv_session_sign_out");
  EXPECT_TRUE(out.contains("ok") && out["ok"].is_null()) << out.dump();
  const auto b = polls("dev-b");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(polls("dev-b"), b);
  EXPECT_EQ(status(), "signed_out");
  EXPECT_EQ(world_.cloud.count("POST", "/v1/auth/logout"), 0u);
  EXPECT_TRUE(logged("signed out"));
  // The lines for a declined and for an expired sign-in both begin this way. A poll that was
  // replaced or signed out must log neither.
  EXPECT_FALSE(logged("the sign-in was"));
}

TEST_F(Commands, SignOutTellsTheCloudClearsTheKeyringAndResetsTheAgent) {
  auto issued = world_.store_session(*store_);
  // A desktop id is set by hand, so that the reset by the sign-out can be seen below.
  native_->agent->state.with([](agent::AgentState& s) { s.desktop_id = "desk-1"; });
  world_.cloud.route("POST", "/v1/auth/logout", ScriptedAnswer::json(204, ""));
  EXPECT_EQ(status(), "signed_in");
  EXPECT_EQ(call("qv_session_token")["ok"]["accessToken"], issued.access_token);
  auto out = call("qv_session_sign_out");
  EXPECT_TRUE(out["ok"].is_null()) << out.dump();
  const auto logout = world_.cloud.requests_to("POST", "/v1/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The refresh token in the body identifies the session to end; the request carries no
  // authorization header.
  EXPECT_EQ(logout[0].body, R"({"refreshToken":")" + issued.refresh_token + R"("})");
  EXPECT_EQ(logout[0].authorization, "");
  // The session is kept under two entries, and both have to go.
  EXPECT_FALSE(store_->get("session").value_or(std::nullopt));
  EXPECT_FALSE(store_->get("session-access").value_or(std::nullopt));
  EXPECT_FALSE(native_->agent->state.with([](agent::AgentState& s) { return s.desktop_id; }));
  EXPECT_EQ(status(), "signed_out");
  // Being signed out is not an error for this command: it answers ok with null.
  EXPECT_TRUE(call("qv_session_token")["ok"].is_null());
  EXPECT_EQ(log_text().find(issued.refresh_token), std::string::npos);
}

TEST_F(Commands, AFailedStartChangesNothing) {
  world_.cloud.route("POST", "/v1/auth/device/start", testing::cloud_error(503, "down", "Down."));
  auto failed = call("qv_session_start", {{"openBrowser", false}});
  EXPECT_EQ(failed["err"]["code"], "api_unreachable") << failed.dump();
  EXPECT_EQ(status(), "signed_out");
  EXPECT_FALSE(logged("sign-in started"));
  // An explicit null does not count as leaving the flag out: it is refused as an invalid argument.
  EXPECT_EQ(call("qv_session_start", {{"openBrowser", nullptr}})["err"]["code"], "invalid_args");
}

// ---- install and cancel -------------------------------------------------------------------------

std::string install_args(std::string_view build = "") {
  nlohmann::json args{{"vantleId", e2e::kVantleId}, {"appId", e2e::kAppId}};
  // With no build given the key is left out altogether, rather than sent as an empty string.
  if (!build.empty()) args["buildId"] = build;
  return args.dump();
}

TEST_F(Commands, AnInstallIsCreatedClaimedAndRunsToItsEnd) {
  world_.store_session(*store_);
  world_.store_paired_vantle(root_ / "data", *store_);
  world_.route_all(e2e::job_items({}));
  // The created job comes back as "queued", which makes the program claim it before answering.
  // That is why the answer below says "claimed" and not what this route returned.
  world_.cloud.route_authorised(
      "POST", "/v1/me/vantle-jobs",
      ScriptedAnswer::json(200, R"({"id":")" + std::string(e2e::kJobId) + R"(","vantleId":")" +
                                    std::string(e2e::kVantleId) + R"(","appId":")" +
                                    std::string(e2e::kAppId) +
                                    R"(","status":"queued","buildId":null,"zeta":1,"alpha":2})"));
  auto answer = call("qv_install", nlohmann::json::parse(install_args()));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["status"], "claimed");
  EXPECT_EQ(answer["ok"]["id"], e2e::kJobId);
  const auto created = world_.cloud.requests_to("POST", "/v1/me/vantle-jobs");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(created[0].body.find(R"("source":"desktop")"), std::string::npos) << created[0].body;
  EXPECT_EQ(world_.cloud.count("PUT", "/v1/desktop"), 1u) << "registered before the job";
  // The command answers once the job is claimed, while the install runs on. Its end shows in the
  // last report sent to the cloud.
  ASSERT_TRUE(eventually([&] {
    auto r = world_.reports();
    return !r.empty() && r.back().starts_with(R"({"status":"installed")");
  }));
}

TEST_F(Commands, AJobTheCloudDidNotQueueIsAnsweredAsCreated) {
  world_.store_session(*store_);
  world_.store_paired_vantle(root_ / "data", *store_);
  world_.route_all(e2e::job_items({}));
  // The cloud says that the new job is already claimed, so this computer must not send a claim of
  // its own and hands the answer on.
  world_.cloud.route_authorised("POST", "/v1/me/vantle-jobs",
                                ScriptedAnswer::json(200, e2e::job_json(e2e::kJobId, "claimed")));
  auto answer = call("qv_install", nlohmann::json::parse(install_args()));
  EXPECT_EQ(answer["ok"]["status"], "claimed");
  EXPECT_EQ(
      world_.cloud.count("POST", "/v1/desktop/vantle-jobs/" + std::string(e2e::kJobId) + "/claim"),
      0u);
  // No install options may stay behind for a job that this computer does not run.
  EXPECT_TRUE(
      native_->agent->state.with([](agent::AgentState& s) { return s.install_options.empty(); }));
}

TEST_F(Commands, AnInstallThatMustRemoveFirstIsDeclinedWhileADialogIsOpen) {
  // Marks a confirmation as already open. The install needs one of its own because of removeFirst,
  // so it is declined at once and no job is created in the cloud.
  app_->state<Shell>()->confirmation_open.store(1);
  auto args = nlohmann::json::parse(install_args());
  args["removeFirst"] = true;
  auto answer = call("qv_install", args);
  EXPECT_EQ(answer["err"], (nlohmann::json{{"code", "declined"}, {"message", "Cancelled."}}));
  EXPECT_EQ(world_.cloud.count("POST", "/v1/me/vantle-jobs"), 0u);
}

TEST_F(Commands, ACancelOfAJobRunningHereGoesThroughItsCancelState) {
  // The handle is placed among the running jobs by hand. No install is behind it, so its state
  // changes only through the calls made here.
  auto handle = std::make_shared<agent::JobHandle>();
  const std::string job(e2e::kJobId);
  native_->core->running_jobs.with([&](core::RunningJobs& jobs) { jobs[job] = handle; });
  // Options waiting for this job have to be dropped together with it, which is checked after the
  // cancel.
  native_->agent->state.with([&](agent::AgentState& s) { s.install_options[job] = {true, false}; });
  const nlohmann::json args{{"jobId", job}};
  EXPECT_TRUE(call("qv_cancel", args)["ok"].is_null());
  EXPECT_EQ(handle->state(), agent::CancelState::cancel_requested);
  EXPECT_TRUE(
      native_->agent->state.with([](agent::AgentState& s) { return s.install_options.empty(); }));
  // A second cancel of the same job is answered with ok, so pressing twice does no harm.
  EXPECT_TRUE(call("qv_cancel", args)["ok"].is_null()) << "asked twice";

  // A committed handle is past the point where a cancel can take hold. It replaces the first one
  // under the same job id, and the cancel now gives too_late.
  auto committed = std::make_shared<agent::JobHandle>();
  ASSERT_TRUE(committed->commit());
  native_->core->running_jobs.with([&](core::RunningJobs& jobs) { jobs[job] = committed; });
  EXPECT_EQ(call("qv_cancel", args)["err"],
            (nlohmann::json{{"code", "too_late"},
                            {"message", "The build is already going to the Vantle."}}));
  // Neither the accepted cancels nor the refused one was passed to the cloud.
  EXPECT_EQ(world_.cloud.count("DELETE", "/v1/me/vantle-jobs/" + job), 0u);
}

// From the moment this computer sends its claim, the job counts as running here: a cancel
// pressed before the claim is answered stops the install rather than asking the cloud.
TEST_F(Commands, ACancelWhileThisComputerClaimsTheJobStopsItHere) {
  world_.store_session(*store_);
  world_.store_paired_vantle(root_ / "data", *store_);
  world_.route_all(e2e::job_items({}));
  const std::string job(e2e::kJobId);
  const std::string claim_path = "/v1/desktop/vantle-jobs/" + job + "/claim";
  // The claim is answered only after 1500 ms, which leaves time to cancel while it is under way.
  world_.cloud.route_authorised("POST", claim_path,
                                ScriptedAnswer::json(200, world_.claim_json(job)).after(1500ms));
  world_.cloud.route_authorised("GET", "/v1/me/vantle-jobs/" + job,
                                ScriptedAnswer::json(200, e2e::job_json(job, "queued")));

  // run_sync blocks until the link is taken up, so it runs on another thread while this one sends
  // the cancel.
  auto taken = std::async(std::launch::async,
                          [&] { return testing::run_sync(take_up_job_link(native_, job)); });
  // The request is counted as soon as it reaches the fake, before the delayed answer. From here on
  // the claim is known to be under way.
  ASSERT_TRUE(eventually([&] { return world_.cloud.count("POST", claim_path) == 1; }));
  EXPECT_TRUE(call("qv_cancel", {{"jobId", job}})["ok"].is_null());
  // The claim itself still succeeds, so the link ends without an error; the cancel shows later, as
  // the "cancelled" report.
  auto end = taken.get();
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(world_.cloud.count("DELETE", "/v1/me/vantle-jobs/" + job), 0u);
  ASSERT_TRUE(eventually([&] {
    auto r = world_.reports();
    return !r.empty() && r.back().starts_with(R"({"status":"cancelled")");
  }));
  // The second half claims the same job again, so the first run must have left the running jobs
  // before it starts.
  ASSERT_TRUE(eventually([&] {
    return native_->core->running_jobs.with([](core::RunningJobs& j) { return j.empty(); });
  }));

  // A claim that then fails leaves nothing running, and the cancelled job is not claimed here
  // again.
  world_.cloud.route_authorised("POST", claim_path,
                                testing::cloud_error(500, "boom", "Boom.").after(1500ms));
  auto failed = std::async(std::launch::async,
                           [&] { return testing::run_sync(take_up_job_link(native_, job)); });
  // The count runs on from the first half, so 2 means that the second claim has arrived.
  ASSERT_TRUE(eventually([&] { return world_.cloud.count("POST", claim_path) == 2; }));
  EXPECT_TRUE(call("qv_cancel", {{"jobId", job}})["ok"].is_null());
  EXPECT_FALSE(failed.get());
  // Checked without waiting: by the time the failed call returns, the job must be off the list.
  EXPECT_TRUE(native_->core->running_jobs.with([](core::RunningJobs& j) { return j.empty(); }));
  // The cancelled job is remembered here as refused.
  EXPECT_TRUE(native_->agent->state.with(
      [&](agent::AgentState& s) { return s.refused_jobs.contains(job); }));
  EXPECT_EQ(world_.cloud.count("DELETE", "/v1/me/vantle-jobs/" + job), 0u);
}

// No handle is registered for this job, so the cancel goes to the cloud as a DELETE. The routes
// are then changed step by step to go through its possible answers.
TEST_F(Commands, ACancelOfAnotherJobGoesThroughTheCloud) {
  world_.store_session(*store_);
  const std::string job(e2e::kJobId);
  const std::string path = "/v1/me/vantle-jobs/" + job;
  const nlohmann::json args{{"jobId", job}};

  world_.cloud.route_authorised("DELETE", path, ScriptedAnswer::json(204, ""));
  EXPECT_TRUE(call("qv_cancel", args)["ok"].is_null());

  // After a 409 the job is read to learn how it stands. "installed" means that the cancel came too
  // late.
  world_.cloud.route_authorised("DELETE", path, testing::cloud_error(409, "conflict", "No."));
  world_.cloud.route_authorised("GET", path,
                                ScriptedAnswer::json(200, e2e::job_json(job, "installed")));
  EXPECT_EQ(call("qv_cancel", args)["err"]["message"], "That install has already finished.");
  // The job is already cancelled, which is what was asked for, so the same 409 now counts as
  // success.
  world_.cloud.route_authorised("GET", path,
                                ScriptedAnswer::json(200, e2e::job_json(job, "cancelled")));
  EXPECT_TRUE(call("qv_cancel", args)["ok"].is_null());
  // If the job cannot be read after the 409, the answer is still too_late and not the error of the
  // read.
  world_.cloud.route_authorised("GET", path, testing::cloud_error(500, "boom", "Boom."));
  EXPECT_EQ(call("qv_cancel", args)["err"]["code"], "too_late");

  // Here the DELETE itself fails with 500. That says nothing about the job, so the answer is
  // api_unreachable.
  world_.cloud.route_authorised("DELETE", path, testing::cloud_error(500, "boom", "Boom."));
  EXPECT_EQ(call("qv_cancel", args)["err"]["code"], "api_unreachable");
  EXPECT_EQ(call("qv_cancel", {{"jobId", "x"}})["err"]["code"], "invalid_args");
}

// ---- job links ----------------------------------------------------------------------------------

TEST_F(Commands, AJobLinkClaimsAQueuedJobAndInstallsIt) {
  world_.store_session(*store_);
  world_.store_paired_vantle(root_ / "data", *store_);
  world_.route_all(e2e::job_items({}));
  const std::string job(e2e::kJobId);
  // The link carries just the job id, so the job is read first, and "queued" is the state that
  // leads to a claim.
  world_.cloud.route_authorised("GET", "/v1/me/vantle-jobs/" + job,
                                ScriptedAnswer::json(200, e2e::job_json(job, "queued")));

  auto end = testing::run_sync(take_up_job_link(native_, job));
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(end->status, "claimed");
  // The outcome pairs a line of text with the page to open, here the page of the game being
  // installed.
  EXPECT_EQ(
      job_link_outcome(job, end),
      (JobLinkOutcome{"job " + job + " is claimed", "/library/game/" + std::string(e2e::kAppId)}));
  EXPECT_EQ(world_.cloud.count("PUT", "/v1/desktop"), 1u) << "registered before the job";
  EXPECT_EQ(world_.cloud.count("POST", "/v1/desktop/vantle-jobs/" + job + "/claim"), 1u);
  ASSERT_TRUE(eventually([&] {
    auto r = world_.reports();
    return !r.empty() && r.back().starts_with(R"({"status":"installed")");
  }));
}

TEST_F(Commands, AJobLinkWhileSignedOutAsksForNoJob) {
  const std::string job(e2e::kJobId);
  auto signed_out = testing::run_sync(take_up_job_link(native_, job));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().code, "signed_out");
  // There is no page to open for this failure, so the route is empty.
  EXPECT_EQ(job_link_outcome(job, signed_out).route, std::nullopt);
  EXPECT_EQ(world_.cloud.count("GET", "/v1/me/vantle-jobs/" + job), 0u);
}

TEST_F(Commands, AJobLinkStartsNothingUnlessTheJobIsQueuedForAPairedVantle) {
  const std::string job(e2e::kJobId);
  const std::string path = "/v1/me/vantle-jobs/" + job;
  const std::string claim = "/v1/desktop/vantle-jobs/" + job + "/claim";

  world_.store_session(*store_);
  world_.store_paired_vantle(root_ / "data", *store_);
  world_.route_all(e2e::job_items({}));
  // The job is past "queued", so it is returned as it is: no error, and no claim either.
  world_.cloud.route_authorised("GET", path,
                                ScriptedAnswer::json(200, e2e::job_json(job, "installing")));
  auto installing = testing::run_sync(take_up_job_link(native_, job));
  ASSERT_TRUE(installing) << installing.error().code << ": " << installing.error().message;
  EXPECT_EQ(installing->status, "installing");

  // The job is queued again, but for a Vantle that is not the paired one. This is an error, and
  // its route leads to the page of Vantles.
  world_.cloud.route_authorised(
      "GET", path,
      ScriptedAnswer::json(200, e2e::job_json(job, "queued", "01HX00000000000000000OTHER")));
  auto unpaired = testing::run_sync(take_up_job_link(native_, job));
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(job_link_outcome(job, unpaired).route, std::optional<std::string>("/library/vantles"));

  world_.cloud.route_authorised("GET", path, testing::cloud_error(404, "not_found", "No job."));
  auto missing = testing::run_sync(take_up_job_link(native_, job));
  ASSERT_FALSE(missing);
  // A 404 for the job also ends as api_unreachable, and no page is opened.
  EXPECT_EQ(missing.error().code, "api_unreachable");
  EXPECT_EQ(job_link_outcome(job, missing).route, std::nullopt);
  // The count covers the three links above: none of them may have sent a claim.
  EXPECT_EQ(world_.cloud.count("POST", claim), 0u);
}

}  // namespace
}  // namespace quorvel::app
