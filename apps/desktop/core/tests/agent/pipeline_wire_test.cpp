// run_install end to end against the fake cloud and fake Vantles on loopback.
#include <sys/mount.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "install_support.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::agent_test {
namespace {

using agent::CancelState;
using agent::JobStep;
using testing::ScriptedAnswer;

// The doubled braces are fmt's escape for literal ones, so "cancelled" gives
// {"status":"cancelled"}. Comparing the whole text also proves that the report has no other key.
std::string report_of(std::string_view status) {
  return fmt::format(R"({{"status":"{}"}})", status);
}

// On the wrong kind this records a failure without ending the test and returns a default-made T,
// so the checks after it still run. Otherwise the reference points into the outcome, which must
// therefore stay alive for as long as the result is used.
template <class T>
const T& outcome_as(const agent::InstallOutcome& outcome) {
  static const T none{};
  const T* found = std::get_if<T>(&outcome);
  EXPECT_NE(found, nullptr) << "the outcome is of another kind (index " << outcome.index() << ")";
  return found ? *found : none;
}

// Returns a copy, so the text does not depend on the outcome's lifetime. A wrong kind gives the
// default failure's message besides the recorded test failure.
std::string failure_message(const agent::InstallOutcome& outcome) {
  return outcome_as<agent::Failed>(outcome).failure.message;
}

TEST(Install, AFreshBuildIsDownloadedCheckedUploadedSeenAndReported) {
  World w;
  EventLog log;
  auto handle = new_handle();
  const auto outcome = w.install(w.claim(), handle, log);

  const auto& installed = outcome_as<agent::Installed>(outcome);
  EXPECT_EQ(installed.answer.message, "installed");
  // The handle stays committed after the run; from the commit on, a cancel has no effect.
  EXPECT_EQ(handle->state(), CancelState::committed);

  const auto upload = w.device.last_upload();
  ASSERT_TRUE(upload && upload->complete);
  ASSERT_EQ(upload->parts.size(), 1u);
  EXPECT_EQ(upload->parts[0].name, "file");
  // The Vantle sees the artifact name, without the build id that the cached file's name starts
  // with.
  EXPECT_EQ(upload->parts[0].file_name, "star-run-1.2.0-120.apk");
  EXPECT_EQ(upload->parts[0].content_type, "application/zip");
  // The hash is taken from what the fake received, so this covers the whole way from the cloud
  // through the cache to the device.
  EXPECT_EQ(upload->parts[0].sha256, sha256_hex(w.build));

  const auto download = w.cloud.requests_to("GET", World::download_path());
  ASSERT_EQ(download.size(), 1u);
  EXPECT_EQ(download[0].authorization, "Bearer " + w.session.access_token);

  const auto reports = w.reports();
  // The number of reports in between is left open; only the first, the last and the start of the
  // install are pinned. Three is the least that can hold those.
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), R"({"status":"downloading","progress":0.0})");
  EXPECT_NE(std::find(reports.begin(), reports.end(), R"({"status":"installing","progress":0.0})"),
            reports.end());
  EXPECT_EQ(reports.back(), R"({"status":"installed","vantleMessage":"installed"})");

  // A run of events with the same step counts once in this list: downloading sends at least a
  // first and a last event, yet appears a single time.
  EXPECT_EQ(log.steps(),
            (std::vector<JobStep>{JobStep::preparing, JobStep::downloading, JobStep::verifying,
                                  JobStep::installing, JobStep::finishing}));
  const auto events = log.events();
  const std::uint64_t size = w.build.size();
  // Each transfer starts at 0 of the build's size and ends complete.
  for (JobStep step : {JobStep::downloading, JobStep::installing}) {
    std::vector<agent::JobEvent> of_step;
    for (const auto& e : events)
      if (e.step == step) of_step.push_back(e);
    ASSERT_FALSE(of_step.empty());
    EXPECT_EQ(of_step.front().bytesDone, 0u);
    EXPECT_EQ(of_step.front().bytesTotal, size);
    EXPECT_EQ(of_step.back().bytesDone, size);
    EXPECT_EQ(of_step.back().job.progress, 1.0);
  }
  // No event says "installed". That status goes to the cloud in the final report, and callers
  // learn it from the outcome.
  EXPECT_EQ(events.back().job.status, "installing");
  EXPECT_TRUE(w.artifact_files().empty()) << "the artifact outlived a successful install";
}

TEST(Install, ACachedBuildSkipsTheDownload) {
  World w;
  // The right bytes under the cache name are enough for the run to use them, but they are still
  // verified, as the steps below show.
  write_file(w.cached_path(), w.build);
  EventLog log;
  const auto outcome = w.install(w.claim(), new_handle(), log);
  outcome_as<agent::Installed>(outcome);
  EXPECT_EQ(w.cloud.count("GET", World::download_path()), 0u);
  // A job view of the verifying step has the status "downloading", yet no such report may reach
  // the cloud when nothing was downloaded.
  for (const auto& body : w.reports()) EXPECT_EQ(body.find("downloading"), std::string::npos);
  EXPECT_EQ(log.steps(), (std::vector<JobStep>{JobStep::preparing, JobStep::verifying,
                                               JobStep::installing, JobStep::finishing}));
  EXPECT_EQ(w.device.last_upload()->parts.at(0).sha256, sha256_hex(w.build));
  EXPECT_TRUE(w.artifact_files().empty());
}

TEST(Install, AWrongCachedFileIsDeletedAndTheBuildFetchedAgain) {
  World w;
  // The name is right and the content is not, so only looking into the file can reveal that it is
  // unusable.
  write_file(w.cached_path(), "not the build");
  write_file(w.artifacts() / "b-1.part", "a leftover of an earlier run");
  EventLog log;
  const auto outcome = w.install(w.claim(), new_handle(), log);
  outcome_as<agent::Installed>(outcome);
  EXPECT_EQ(w.cloud.count("GET", World::download_path()), 1u);
  EXPECT_EQ(w.device.last_upload()->parts.at(0).sha256, sha256_hex(w.build));
  // Neither the wrong file, the leftover .part file nor the newly fetched build may remain.
  EXPECT_TRUE(w.artifact_files().empty());
  // A bad cached file is dealt with inside the run and must not reach the cloud as a failure.
  for (const auto& body : w.reports()) EXPECT_EQ(body.find("failed"), std::string::npos);
}

// Two runs against one World: the first is refused and must leave the file in the cache, the
// second removes the old app and installs from that file.
TEST(Install, ARefusedDowngradeKeepsTheFileAndTheRetryWithRemovalUsesIt) {
  World w;
  // The Vantle holds version code 200 and the build has 120, which makes the install a downgrade.
  w.device.set_apps({testing::FakeVantleApp{"app-old", "Star Run", "com.example.game", std::nullopt,
                                            "2.0.0", 200, std::nullopt}});
  const std::string words = "Failure [install_failed_version_downgrade: 200 > 120]";
  // Scripted for one request only, so the upload of the retry gets the fake's normal answer.
  w.device.script_once("POST", "/v1/apps",
                       ScriptedAnswer::respond(400, nlohmann::json{{"message", words}}.dump()));
  auto listed = [&w](const testing::UploadRecord&) { w.device.set_apps({World::installed_app()}); };
  // Clears the upload hook for the first run, so the refused upload cannot change the list of
  // apps. The hook is set again before the retry.
  w.device.on_upload({});
  EventLog first;
  const auto refused = w.install(w.claim(), new_handle(), first);
  const auto& removal = outcome_as<agent::NeedsRemoval>(refused);
  EXPECT_EQ(removal.reason, agent::RemoveFirstReason::older_build);
  EXPECT_EQ(removal.vantleMessage, words);
  // The ordered JSON type keeps the keys as written, which matters because the reports are
  // compared as text.
  EXPECT_EQ(w.reports().back(),
            nlohmann::ordered_json(
                {{"status", "failed"}, {"vantleMessage", words}, {"removeFirst", "older_build"}})
                .dump());
  // The cached name is the build id followed by the artifact name. The file is kept here because
  // the refusal can be solved by a retry.
  EXPECT_EQ(w.artifact_files(), std::vector<std::string>{"b-1-star-run-1.2.0-120.apk"});
  // Without the caller's consent nothing is removed, even when the Vantle names the installed
  // version as the obstacle.
  EXPECT_EQ(w.device_requests("DELETE", "/v1/apps/app-old"), 0u);

  w.device.on_upload(listed);
  EventLog second;
  const auto retried = w.install(w.claim(), new_handle(), second, /*remove_first=*/true);
  outcome_as<agent::Installed>(retried);
  EXPECT_EQ(w.cloud.count("GET", World::download_path()), 1u) << "the retry downloaded again";
  EXPECT_EQ(w.device_requests("DELETE", "/v1/apps/app-old"), 1u);
  // Removal comes after verifying, so the old app is deleted only once the new file is known to be
  // good, and before installing, which would be refused again otherwise.
  EXPECT_EQ(second.steps(),
            (std::vector<JobStep>{JobStep::preparing, JobStep::verifying, JobStep::removing,
                                  JobStep::installing, JobStep::finishing}));
  EXPECT_TRUE(w.artifact_files().empty());
}

TEST(Install, ACancelBeforeTheDownloadAsksTheVantleNothing) {
  World w;
  EventLog log;
  auto handle = new_handle();
  // The answer tells whether the request came in time: running means that it takes effect,
  // committed that it is too late.
  ASSERT_EQ(handle->request_cancel(), CancelState::running);
  const auto outcome = w.install(w.claim(), handle, log);
  outcome_as<agent::Cancelled>(outcome);
  EXPECT_EQ(w.device_requests("GET", "/v1/apps"), 0u);
  EXPECT_EQ(w.cloud.count("GET", World::download_path()), 0u);
  // The cancel is still reported, once, with nothing before it.
  EXPECT_EQ(w.reports(), std::vector<std::string>{report_of("cancelled")});
  // The preparing event goes out even to a job cancelled before it began.
  EXPECT_EQ(log.steps(), std::vector<JobStep>{JobStep::preparing});
}

TEST(Install, ACancelWhileTheBodyStreamsLeavesNoPartFile) {
  World w;
  w.cloud.route_authorised("GET", World::download_path(), ScriptedAnswer::stall_in_body(w.build));
  EventLog log;
  auto handle = new_handle();
  // Half the body arrives at once and the rest never does; the cancel comes in between, well
  // before the client's read time-out.
  std::thread canceller;
  const auto outcome =
      w.install(w.claim(), handle, log, false, false, [&](const agent::JobEvent& e) {
        // Downloading events repeat; the joinable check makes sure that only the first one starts
        // the thread. Assigning to a thread that is still joinable would end the process.
        if (e.step == JobStep::downloading && !canceller.joinable()) {
          // The wait happens on a thread of its own, as sleeping in the callback would hold up the
          // run itself. The handle is captured by value, so the thread shares ownership of it.
          canceller = std::thread([handle] {
            std::this_thread::sleep_for(300ms);
            handle->request_cancel();
          });
        }
      });
  // Destroying a joinable thread ends the process, so it is joined before any check. It was never
  // started if no downloading event came.
  if (canceller.joinable()) canceller.join();
  outcome_as<agent::Cancelled>(outcome);
  EXPECT_TRUE(w.artifact_files().empty());
  EXPECT_EQ(w.reports().back(), report_of("cancelled"));
  EXPECT_EQ(w.device.last_upload(), std::nullopt);
}

TEST(Install, ACancelAfterTheArtifactIsHadButBeforeTheCommitDeletesIt) {
  World w;
  write_file(w.cached_path(), w.build);
  EventLog log;
  auto handle = new_handle();
  const auto outcome =
      w.install(w.claim(), handle, log, false, false, [&](const agent::JobEvent& e) {
        // Verifying is the last step before the commit here, so this request is still in time.
        if (e.step == JobStep::verifying) handle->request_cancel();
      });
  outcome_as<agent::Cancelled>(outcome);
  // Unlike a refusal that asks for removal, a cancel deletes even a complete and correct cached
  // file.
  EXPECT_TRUE(w.artifact_files().empty());
  EXPECT_EQ(w.device.last_upload(), std::nullopt);
}

TEST(Install, ACancelAfterTheCommitIsTooLateAndChangesNothing) {
  World w;
  EventLog log;
  auto handle = new_handle();
  std::optional<CancelState> answered;
  const auto outcome =
      w.install(w.claim(), handle, log, false, false, [&](const agent::JobEvent& e) {
        // The commit comes before the first installing event, so the earliest cancel made from
        // such an event is already too late. The guard keeps that first answer.
        if (e.step == JobStep::installing && !answered) answered = handle->request_cancel();
      });
  outcome_as<agent::Installed>(outcome);
  // The cancel is answered, not ignored: the caller is told that the install can no longer be
  // stopped.
  EXPECT_EQ(answered, CancelState::committed);
  EXPECT_EQ(w.reports().back(), R"({"status":"installed","vantleMessage":"installed"})");
}

TEST(Install, TheSameBuildForTwoVantlesAtOnce) {
  World w;
  testing::FakeVantle other(vantle_named("Second Vantle"));
  const std::string other_print = fingerprint_of(vantle_named("Second Vantle").info);
  // Makes the second Vantle known to this World; a run against a fingerprint it does not know
  // fails before its first step.
  w.know(other, other_print);
  other.on_upload(
      [&other](const testing::UploadRecord&) { other.set_apps({World::installed_app()}); });
  // Slow enough that the two runs meet at the cache.
  w.cloud.route_authorised("GET", World::download_path(),
                           World::build_answer(w.build).after(300ms));
  // Reports go to an address that holds the job's id, so the second job needs a route of its own.
  w.cloud.route_authorised("PATCH", "/v1/desktop/vantle-jobs/job-2",
                           ScriptedAnswer::json(200, "{}"));
  auto second_claim = w.claim(other_print);
  second_claim.job.id = "job-2";

  EventLog a, b;
  // A strand for each run keeps that run's handlers in sequence while the two runs may still
  // overlap.
  auto strand_a = boost::asio::make_strand(platform::runtime_executor());
  auto strand_b = boost::asio::make_strand(platform::runtime_executor());
  // The run starts without waiting for the future to be read, so both are under way before the
  // first get() below blocks.
  auto first = boost::asio::co_spawn(
      strand_a, agent::run_install(w.ctx, w.claim(), new_handle(), a.callback(), false, false),
      boost::asio::use_future);
  auto second = boost::asio::co_spawn(
      strand_b, agent::run_install(w.ctx, second_claim, new_handle(), b.callback(), false, false),
      boost::asio::use_future);
  outcome_as<agent::Installed>(first.get());
  outcome_as<agent::Installed>(second.get());

  const std::string sha = sha256_hex(w.build);
  // Both devices must have received the whole build, so neither run may read a half-written file
  // or lose it to the other's clean-up. How many downloads that takes is left open.
  EXPECT_EQ(w.device.last_upload()->parts.at(0).sha256, sha);
  EXPECT_EQ(other.last_upload()->parts.at(0).sha256, sha);
  EXPECT_TRUE(w.artifact_files().empty());
  other.stop();
}

TEST(Install, ASecondJobOfTheBuildDownloadsWithATokenTakenWhenItsTurnComes) {
  // Tokens really expire here, by a clock the test moves on while the first job uploads: the
  // second job, waiting for the build meanwhile, must not start its download with the token it
  // had when it began.
  World w;
  // Shared ownership, because copies of the lambda below are kept by the fake cloud and by the
  // client. Both must read the same clock to agree on when a token has expired.
  const auto clock = std::make_shared<std::atomic<std::int64_t>>(cloud::unix_now_ms());
  const auto now = [clock] { return clock->load(); };
  w.cloud.set_clock(now);
  w.cloud_client->set_clock(now);
  const std::int64_t day = 24LL * 3600 * 1000;
  // Valid for the minute a job starts with, and not much longer.
  const auto issued = w.cloud.issue_session("user-1", now() + 90'000, now() + 30 * day);
  // Stored under the keys the client reads, so that the first job starts with exactly this token
  // and the authorisation check at the end can name it.
  ASSERT_TRUE(w.secrets->set("session",
                             cloud::session_json({issued.refresh_token, issued.refresh_expires_at,
                                                  issued.session_id, "user-1"})));
  ASSERT_TRUE(w.secrets->set(
      "session-access", cloud::access_token_json({issued.access_token, issued.access_expires_at})));

  testing::FakeVantle other(vantle_named("Second Vantle"));
  const std::string other_print = fingerprint_of(vantle_named("Second Vantle").info);
  w.know(other, other_print);
  other.on_upload(
      [&other](const testing::UploadRecord&) { other.set_apps({World::installed_app()}); });
  w.cloud.route_authorised("PATCH", "/v1/desktop/vantle-jobs/job-2",
                           ScriptedAnswer::json(200, "{}"));
  auto second_claim = w.claim(other_print);
  second_claim.job.id = "job-2";

  // These two promises fix the order: the first job reaches its download, then the second starts,
  // and only after the second's preparing event may the first finish its upload.
  std::promise<void> first_has_build, second_began;
  auto first_downloads = first_has_build.get_future();
  auto second_waits = second_began.get_future();
  w.device.on_upload([&](const testing::UploadRecord&) {
    // The second job holds its first token and waits for the build: ten minutes pass.
    EXPECT_EQ(second_waits.wait_for(10s), std::future_status::ready);
    // Ten minutes are 600,000 ms against the token's 90,000, so a token taken before this point is
    // expired.
    clock->fetch_add(10 * 60'000);
    w.device.set_apps({World::installed_app()});
  });

  EventLog a, b;
  // Events of a step can repeat, and setting a promise twice throws, so each is set through a once
  // flag.
  std::once_flag once_a, once_b;
  auto first = boost::asio::co_spawn(
      boost::asio::make_strand(platform::runtime_executor()),
      agent::run_install(w.ctx, w.claim(), new_handle(), a.callback([&](const agent::JobEvent& e) {
        if (e.step == JobStep::downloading)
          std::call_once(once_a, [&] { first_has_build.set_value(); });
      }),
                         false, false),
      boost::asio::use_future);
  // The second job may start only now, when the first already has its turn on the build; started
  // together, either could come first.
  ASSERT_EQ(first_downloads.wait_for(10s), std::future_status::ready);
  auto second = boost::asio::co_spawn(
      boost::asio::make_strand(platform::runtime_executor()),
      agent::run_install(w.ctx, second_claim, new_handle(),
                         b.callback([&](const agent::JobEvent& e) {
                           if (e.step == JobStep::preparing)
                             std::call_once(once_b, [&] { second_began.set_value(); });
                         }),
                         false, false),
      boost::asio::use_future);
  outcome_as<agent::Installed>(first.get());
  const auto second_outcome = second.get();
  outcome_as<agent::Installed>(second_outcome);
  // The check above only says that the kind is wrong; this adds the failure's own message to the
  // test output.
  if (const auto* failed = std::get_if<agent::Failed>(&second_outcome))
    ADD_FAILURE() << failed->failure.message;

  const auto downloads = w.cloud.requests_to("GET", World::download_path());
  // Two downloads, because the first job deletes its file after success and leaves nothing for the
  // second to reuse.
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].authorization, "Bearer " + issued.access_token);
  // A different token proves that the second job took a new one after its wait.
  EXPECT_NE(downloads[1].authorization, downloads[0].authorization);
  EXPECT_EQ(other.last_upload()->parts.at(0).sha256, sha256_hex(w.build));
  other.stop();
}

// The arrange function changes a fresh World before the run, and the message is expected word for
// word both in the outcome and in the report to the cloud.
struct FailureCase {
  const char* name;
  std::function<void(World&)> arrange;
  std::string message;
};

// However the artifact step fails, the run ends the same way: one sentence for user and cloud, an
// empty cache and no upload.
TEST(Install, FailuresOfTheArtifactStep) {
  // 2,404,352 bytes, made outside the cases because one of their lambdas holds a reference to it.
  const std::string big = build_bytes(300 * 1024 + 2 * 1024 * 1024, 7);
  // The stall is not cancelled here, so the client's own read time-out has to end it. The mismatch
  // case serves other bytes of the right length, so the length check passes and only the checksum
  // can catch it.
  const std::vector<FailureCase> cases{
      {"404",
       [](World& w) {
         w.cloud.route_authorised("GET", World::download_path(),
                                  testing::cloud_error(404, "not_found", "no such build"));
       },
       "The download failed (HTTP 404)."},
      {"stall",
       [](World& w) {
         w.cloud.route_authorised("GET", World::download_path(),
                                  ScriptedAnswer::stall_in_body(w.build));
       },
       "The download was interrupted (it stopped arriving)."},
      {"over-long body", [&big](World& w) { w.serve_build(big); },
       "The download was interrupted (it was longer than the build it should hold)."},
      {"checksum mismatch", [](World& w) { w.serve_build(build_bytes(w.build.size(), 3)); },
       "The downloaded file does not match the checksum recorded for this build. Nothing was "
       "installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World for each case keeps the routes and files of one from reaching the next.
    World w;
    c.arrange(w);
    EventLog log;
    const auto outcome = w.install(w.claim(), new_handle(), log);
    EXPECT_EQ(failure_message(outcome), c.message);
    EXPECT_EQ(w.reports().back(),
              nlohmann::ordered_json({{"status", "failed"}, {"vantleMessage", c.message}}).dump());
    EXPECT_TRUE(w.artifact_files().empty());
    EXPECT_EQ(w.device.last_upload(), std::nullopt);
  }
}

TEST(Install, AMalformedChecksumFailsOnlyAfterTheDownloadAndLeavesNothing) {
  World w;
  write_file(w.cached_path(), w.build);
  auto claim = w.claim();
  // With one character gone the checksum has 63, so no file can match it. The good cached file is
  // of no use either, which is why one download is still counted below.
  claim.build.sha256.pop_back();
  EventLog log;
  const auto outcome = w.install(claim, new_handle(), log);
  EXPECT_EQ(failure_message(outcome),
            "The checksum recorded for this build is malformed, so nothing was installed.");
  EXPECT_EQ(w.cloud.count("GET", World::download_path()), 1u);
  EXPECT_TRUE(w.artifact_files().empty());
}

TEST(Install, TheVantlesOwnWordsEndTheRun) {
  struct Case {
    const char* name;
    bool switching;
    unsigned status;
    std::string body;
    std::string message;
    std::optional<agent::RemoveFirstReason> removal;
  };
  // Only the third row gives a way forward by removal: it is a switch and the Vantle explained its
  // refusal. The last row is a switch too, but without words it is a plain failure.
  const std::vector<Case> cases{
      {"refused with words", false, 409, R"({"message":"storage full"})", "storage full", {}},
      {"refused without words", false, 409, "", "the Vantle refused (HTTP 409)", {}},
      {"switch refused with words", true, 409, R"({"error":"signature mismatch"})",
       "signature mismatch", agent::RemoveFirstReason::switch_refused},
      {"switch refused without words", true, 500, "", "the Vantle refused (HTTP 500)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.device.script_once("POST", "/v1/apps", ScriptedAnswer::respond(c.status, c.body));
    EventLog log;
    const auto outcome = w.install(w.claim(), new_handle(), log, false, c.switching);
    if (c.removal) {
      EXPECT_EQ(outcome_as<agent::NeedsRemoval>(outcome).reason, *c.removal);
      EXPECT_EQ(outcome_as<agent::NeedsRemoval>(outcome).vantleMessage, c.message);
      // A refusal that removal can solve keeps the file; in the other branch it is deleted.
      EXPECT_FALSE(w.artifact_files().empty()) << "the file for the retry is gone";
    } else {
      EXPECT_EQ(failure_message(outcome), c.message);
      // Without words from the Vantle the report carries the pipeline's own sentence in the same
      // field.
      EXPECT_EQ(
          w.reports().back(),
          nlohmann::ordered_json({{"status", "failed"}, {"vantleMessage", c.message}}).dump());
      EXPECT_TRUE(w.artifact_files().empty());
    }
  }
}

TEST(Install, AVantleThatNeverListsTheBuildStillEndsInstalledAtTheDeadline) {
  World w;
  // With the hook cleared the upload succeeds but the list does not change: it goes on showing
  // version code 119, one below the build's 120, so the finishing check never finds what it looks
  // for.
  w.device.on_upload({});
  w.device.set_apps({World::installed_app(/*version_code=*/119)});
  EventLog log;
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = w.install(w.claim(), new_handle(), log);
  outcome_as<agent::Installed>(outcome);
  // The outcome alone would not show that the run waited, so the time is measured too, on a clock
  // that is not affected by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, w.ctx->finish_deadline);
  // The reachability check, then several polls.
  EXPECT_GE(w.device_requests("GET", "/v1/apps"), 4u);
}

TEST(Install, AFailedListingEndsTheFinishingCheckAtOnce) {
  World w;
  // The failing answer is set up during the upload, so the reachability check before it still
  // succeeds.
  w.device.on_upload([&w](const testing::UploadRecord&) {
    w.device.script("GET", "/v1/apps", ScriptedAnswer::respond(500, "{}"));
  });
  EventLog log;
  outcome_as<agent::Installed>(w.install(w.claim(), new_handle(), log));
  // One request is the reachability check and one the failed poll; there is no second try. The run
  // still ends installed, as the Vantle had already accepted the upload.
  EXPECT_EQ(w.device_requests("GET", "/v1/apps"), 2u);
}

TEST(Install, TheCertificateCheckComesBeforeAnyDownload) {
  struct Case {
    const char* name;
    std::optional<std::string> signing;
    std::optional<std::string> installed;
    bool remove_first;
    bool changed;
  };
  // A build without a certificate matches an installed "developer" one, but not "c0ffee". The last
  // row has the same mismatch as the one before it and passes, because removing the old app first
  // makes its certificate irrelevant.
  const std::vector<Case> cases{
      {"no certificate on either side", std::nullopt, std::nullopt, false, false},
      {"a developer build over a developer build", std::nullopt, "developer", false, false},
      {"another certificate", std::nullopt, "c0ffee", false, true},
      {"the same certificate", "c0ffee", "c0ffee", false, false},
      {"a changed certificate", "c0ffee", "beef", false, true},
      {"removal asked for", "c0ffee", "beef", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    auto claim = w.claim();
    claim.build.signingCertSha256 = c.signing;
    claim.installedCertificate = c.installed;
    EventLog log;
    const auto outcome = w.install(claim, new_handle(), log, c.remove_first);
    if (c.changed) {
      const auto& removal = outcome_as<agent::NeedsRemoval>(outcome);
      EXPECT_EQ(removal.reason, agent::RemoveFirstReason::signature_changed);
      EXPECT_EQ(removal.vantleMessage, std::nullopt);
      // The claim alone settles the matter, so the user is asked before any data is fetched.
      EXPECT_EQ(w.cloud.count("GET", World::download_path()), 0u);
      // The only report of the run, and without a vantleMessage, since the Vantle was not the one
      // to refuse.
      EXPECT_EQ(w.reports(), std::vector<std::string>{
                                 R"({"status":"failed","removeFirst":"signature_changed"})"});
    } else {
      outcome_as<agent::Installed>(outcome);
    }
  }
}

TEST(Install, FailuresBeforeTheFirstStepAreReportedAndSendNoEvent) {
  struct Case {
    const char* name;
    std::function<std::string(World&)> arrange;  // gives the claim's fingerprint
    std::string message;
  };
  // The second row passes the address of a Vantle that is known, which shows that the lookup goes
  // by fingerprint only. Signing out means removing both secrets, the session and its access
  // token.
  const std::vector<Case> cases{
      {"unknown Vantle", [](World&) { return std::string(64, 'a'); },
       "This computer does not know that Vantle."},
      {"an address for a fingerprint", [](World& w) { return w.device.address_text(); },
       "This computer does not know that Vantle."},
      {"not paired",
       [](World& w) {
         w.secrets->remove("vantle-token." + w.fingerprint);
         return w.fingerprint;
       },
       "Pair this Vantle first."},
      {"signed out",
       [](World& w) {
         w.secrets->remove("session");
         w.secrets->remove("session-access");
         return w.fingerprint;
       },
       "Sign in to Quorvel first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // This has to run before the claim is made, since it both changes the World and gives the
    // fingerprint to claim for.
    const std::string print = c.arrange(w);
    EventLog log;
    const auto outcome = w.install(w.claim(print), new_handle(), log);
    EXPECT_EQ(failure_message(outcome), c.message);
    // Not even the preparing event is sent, unlike for a job cancelled in advance.
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(w.device_requests("GET", "/v1/apps"), 0u);
    EXPECT_EQ(w.device_requests("POST", "/v1/apps"), 0u);
  }
}

// A cache folder on a tmpfs too small for the build; needs the right to mount.
class SmallDisk {
 public:
  // The folder must exist before anything can be mounted on it. A refused mount is only
  // remembered, so the test can skip itself instead of failing on a machine without the right.
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=128k") == 0;
  }
  // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open, where a
  // plain unmount would fail as busy.
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST(Install, NoStorageSpaceLeavesNoPartFile) {
  World w;
  // Declared after the World and so destroyed before it, which means the folder is unmounted while
  // the World still exists.
  SmallDisk disk(w.artifacts());
  if (!disk.mounted()) GTEST_SKIP() << "this test needs the right to mount a small tmpfs";
  EventLog log;
  const auto outcome = w.install(w.claim(), new_handle(), log);
  EXPECT_EQ(failure_message(outcome), "The download could not be written (no storage space).");
  // The part file that was being written when space ran out must be gone as well.
  EXPECT_TRUE(w.artifact_files().empty());
}

}  // namespace
}  // namespace quorvel::agent_test
