// The agent pass and loop against the fake cloud and the fake Vantle: signed out, the first
// pass after sign-in, the heartbeat and job-list intervals, the sync schedule and its back-off,
// the claim order and filter, and a poke waking the loop before its tick.
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/job_task.hpp"
#include "agent/loop.hpp"
#include "agent_support.hpp"
#include "json/json_text.hpp"

namespace quorvel::agent_test {
namespace {

using testing::ScriptedAnswer;

// Serves both for routing and for counting. The agent's request adds "?active=1", which is part of
// the request's target but not of the path matched here.
constexpr const char* kJobs = "/v1/me/vantle-jobs";

// Aimed at the paired fake Vantle unless told otherwise. The status queued makes it a job to claim
// and never a leftover.
std::string queued(std::string_view id, std::string_view vantle = "01HVANTLE") {
  return std::string(R"({"id":")") + std::string(id) + R"(","vantleId":")" + std::string(vantle) +
         R"(","appId":"app-1","status":"queued"})";
}

// The comma goes before every job but the first, so an empty list gives {"items":[]}, which is
// still valid JSON.
std::string items(std::initializer_list<std::string> jobs) {
  std::string out = R"({"items":[)";
  bool first = true;
  for (const auto& j : jobs) {
    if (!first) out += ",";
    out += j;
    first = false;
  }
  return out + "]}";
}

// Paths are kept in the order the requests arrived, so comparing the whole vector checks the order
// of the claims as well as their number.
std::vector<std::string> claim_posts(const World& w) {
  std::vector<std::string> out;
  for (const auto& r : w.cloud.requests())
    if (r.method == "POST" && r.path.ends_with("/claim")) out.push_back(r.path);
  return out;
}

// Returns when the pass itself has ended. Work the pass starts in the background, such as an
// install or the read of the update rings, may still be running, and tests that look at it have to
// wait.
void pass(World& w) {
  run_sync(agent::agent_pass(w.agent));
}

TEST(Pass, SignedOutResetsAndAsksNothing) {
  World w;
  // Both values are set beforehand so that the pass has something to reset; they would otherwise
  // be empty already and prove nothing.
  w.agent->state.with([](agent::AgentState& s) {
    s.desktop_id = "desk-1";
    s.leftovers_settled = true;
  });
  pass(w);
  EXPECT_FALSE(w.state().desktop_id);
  EXPECT_FALSE(w.state().leftovers_settled);
  EXPECT_TRUE(w.agent->realtime->reset.try_wait());
  EXPECT_EQ(w.cloud.requests().size(), 0u);
  EXPECT_EQ(w.device.request_count(), 0u);
}

TEST(Pass, TheFirstPassAfterSignInDoesEverything) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud(items({queued("01HJOB")}));
  w.device.set_apps({{"x1", "Game", "com.example.game", std::nullopt, "1.0", 7, false}});
  // Refusing the claim keeps an install from starting, so everything counted below was done by the
  // pass.
  w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HJOB/claim",
                           testing::cloud_error(409, "conflict", "Taken."));
  pass(w);
  EXPECT_EQ(w.cloud.count("PUT", "/v1/desktop"), 1u);
  EXPECT_EQ(w.cloud.count("GET", kJobs), 1u);
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 1u);
  EXPECT_EQ(claim_posts(w), std::vector<std::string>{"/v1/desktop/vantle-jobs/01HJOB/claim"});
  EXPECT_EQ(w.cloud.requests_to("GET", kJobs).at(0).target, "/v1/me/vantle-jobs?active=1");
  const auto s = w.state();
  EXPECT_EQ(s.desktop_id, "desk-1");
  EXPECT_TRUE(s.leftovers_settled);
  EXPECT_TRUE(s.jobs_fetched_at);
  ASSERT_TRUE(s.vantle_sync.contains(w.fingerprint));
  // A good sync is put off by more than 500 s, far longer than the minute or so that follows a
  // first failure.
  EXPECT_GT(s.vantle_sync.at(w.fingerprint).next_sync,
            agent::Clock::now() + std::chrono::seconds(500));
  EXPECT_EQ(w.host->count("vantle_apps:01HVANTLE"), 1);
  // A first successful sync is not a change of reachability, so the page gets the games but no
  // word about the list of Vantles.
  EXPECT_EQ(w.host->count("vantles"), 0);
  const auto logs = w.host->logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "synced Test Vantle: 1 of your games on it, 0 update(s) due"),
            logs.end());
  // The asks are polled once a pass while the realtime channel is down.
  EXPECT_TRUE(w.agent->rings_started.load());
  // The read goes on after the pass has returned, so it is given up to two seconds, 400 tries of 5
  // ms.
  for (int i = 0; i < 400 && w.cloud.count("GET", "/v1/desktop/update-rings") == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(w.cloud.count("GET", "/v1/desktop/update-rings"), 1u);
}

// The counts of the record and the job list go 1 and 1 after two passes, 1 and 2 after a poke, and
// 2 and 3 once both are old. A poke thus makes only the list due again, not the record.
TEST(Pass, IntervalsKeepTheSecondPassQuietUntilAPoke) {
  World w;
  w.sign_in();
  w.route_cloud();
  pass(w);
  pass(w);
  EXPECT_EQ(w.cloud.count("PUT", "/v1/desktop"), 1u);
  EXPECT_EQ(w.cloud.count("GET", kJobs), 1u);
  w.agent->poke_sync_loops();
  pass(w);
  EXPECT_EQ(w.cloud.count("PUT", "/v1/desktop"), 1u);
  EXPECT_EQ(w.cloud.count("GET", kJobs), 2u);

  // Once the last record and read are old enough, both go again.
  w.agent->state.with([](agent::AgentState& s) {
    // Moving the stored times back replaces a real wait. Both are optionals filled by the passes
    // above, so these lines must come after them.
    s.last_heartbeat->sent_at -= std::chrono::seconds(60);
    *s.jobs_fetched_at -= std::chrono::seconds(30);
  });
  pass(w);
  EXPECT_EQ(w.cloud.count("PUT", "/v1/desktop"), 2u);
  EXPECT_EQ(w.cloud.count("GET", kJobs), 3u);
}

// Four passes send three records: the first one, one for the background setting and one for the
// update failure. The fourth finds nothing changed and sends none.
TEST(Pass, TheRecordGoesAgainAtOnceWhenWhatItSaidChanged) {
  World w;
  w.sign_in();
  w.route_cloud();
  pass(w);
  w.host->set_background(true);
  pass(w);
  w.host->set_failure(core::UpdateFailure{"signature", "9.9.9"});
  pass(w);
  pass(w);
  const auto puts = w.cloud.requests_to("PUT", "/v1/desktop");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_NE(puts[1].body.find(R"("background":true)"), std::string::npos);
  EXPECT_NE(puts[2].body.find(R"("updateFailure":{"reason":"signature","version":"9.9.9"})"),
            std::string::npos);
}

TEST(Pass, WithoutADesktopIdThePassStopsAfterTheHeartbeat) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud();
  // The record's answer is what gives the agent its desktop id. With it refused, the pass goes no
  // further than the record, and the next pass tries the record again at once instead of waiting
  // out the interval.
  w.cloud.route("PUT", "/v1/desktop", testing::cloud_error(500, "down", "The cloud is down."));
  pass(w);
  pass(w);
  EXPECT_EQ(w.cloud.count("PUT", "/v1/desktop"), 2u);
  EXPECT_EQ(w.cloud.count("GET", kJobs), 0u);
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 0u);
  EXPECT_EQ(w.host->logs(), (std::vector<std::string>{"heartbeat not sent: The cloud is down.",
                                                      "heartbeat not sent: The cloud is down."}));
}

TEST(Pass, AFailedJobReadIsLoggedAndReadAgainNextPass) {
  World w;
  w.sign_in();
  w.route_cloud();
  w.cloud.route("GET", kJobs, testing::cloud_error(502, "bad_gateway", "Try again."));
  pass(w);
  // The time of the read is stored only after a good read, so the next pass does not wait. The
  // leftovers stay unsettled too, as they are judged from that list.
  EXPECT_FALSE(w.state().jobs_fetched_at);
  EXPECT_FALSE(w.state().leftovers_settled);
  pass(w);
  EXPECT_EQ(w.cloud.count("GET", kJobs), 2u);
  EXPECT_EQ(w.host->count("log:queue not read: Try again."), 2);
}

TEST(Pass, APokeDuringTheJobReadLeavesTheNextPassToReadAgain) {
  World w;
  w.sign_in();
  w.route_cloud();
  // The delay holds the job list open long enough for the poke to fall in the middle of the read.
  w.cloud.route_authorised("GET", kJobs, ScriptedAnswer::json(200, items({})).after(300ms));
  auto running = std::async(std::launch::async, [&] { pass(w); });
  ASSERT_TRUE(w.cloud.wait_for_requests(2));  // the record, then the job list
  w.agent->poke_sync_loops();
  running.get();
  // The list being read may be older than whatever caused the poke. If the pass stored its read
  // time regardless, the poke would be lost until the interval ran out.
  EXPECT_FALSE(w.state().jobs_fetched_at);
  pass(w);
  EXPECT_EQ(w.cloud.count("GET", kJobs), 2u);
}

TEST(Pass, SyncFailuresBackOffAndReachabilityIsToldOnChange) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud();
  // Makes the Vantle due without waiting for the back-off. The failure count is left as it is, so
  // the next failure adds to it.
  const auto due_now = [&] {
    w.agent->state.with([&](agent::AgentState& s) {
      s.vantle_sync[w.fingerprint].next_sync = agent::Clock::now();
    });
  };
  const auto delay = [&] {
    return w.state().vantle_sync.at(w.fingerprint).next_sync - agent::Clock::now();
  };

  // The cloud refuses the sync: held back, reachability left alone.
  w.cloud.route("PUT", w.sync_path(), testing::cloud_error(500, "down", "Later."));
  pass(w);
  EXPECT_EQ(w.state().vantle_sync.at(w.fingerprint).failures, 1u);
  EXPECT_EQ(w.state().vantle_sync.at(w.fingerprint).reachable, std::nullopt);
  // The lower bounds here and below, 55, 115 and 235 s, fit waits of 60, 120 and 240 s, doubling
  // with each failure, with 5 s of slack for the time spent in the pass.
  EXPECT_GT(delay(), std::chrono::seconds(55));
  EXPECT_LE(delay(), std::chrono::seconds(60));
  EXPECT_EQ(w.host->count("log:Test Vantle not synced: Later."), 1);

  // The Vantle is gone: unreachable once is news, twice is not.
  w.device.stop();
  due_now();
  pass(w);
  EXPECT_EQ(w.state().vantle_sync.at(w.fingerprint).failures, 2u);
  EXPECT_EQ(w.state().vantle_sync.at(w.fingerprint).reachable, false);
  EXPECT_GT(delay(), std::chrono::seconds(115));
  EXPECT_EQ(w.host->count("vantles"), 1);
  due_now();
  pass(w);
  EXPECT_EQ(w.state().vantle_sync.at(w.fingerprint).failures, 3u);
  EXPECT_GT(delay(), std::chrono::seconds(235));
  EXPECT_EQ(w.host->count("vantles"), 1);

  // Not due yet: not asked.
  const auto syncs = w.cloud.count("PUT", w.sync_path());
  pass(w);
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), syncs);
}

TEST(Pass, ABusyVantleIsNotSyncedAndAnUnpairedOneIsForgotten) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud();
  w.agent->state.with([&](agent::AgentState& s) {
    // Stands for an install in progress, during which the pass leaves the Vantle alone. The entry
    // "gone" matches no known Vantle, so the pass drops its sync state.
    s.busy_vantles.insert(w.fingerprint);
    s.vantle_sync["gone"] = agent::VantleSyncState{};
  });
  pass(w);
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 0u);
  EXPECT_FALSE(w.state().vantle_sync.contains("gone"));
}

TEST(Pass, ClaimsTheOldestFirstAndOnlyWhatThisComputerMayClaim) {
  World w;
  w.sign_in();
  w.know_device();
  // A second known Vantle that is not paired, and a third without a cloud id.
  vantle::KnownVantle unpaired{std::string(64, 'b'), "Other",      std::nullopt, std::nullopt,
                               "127.0.0.1:9",        std::nullopt, "01HUNPAIRED"};
  vantle::KnownVantle unsynced{std::string(64, 'c'), "New",        std::nullopt, std::nullopt,
                               "127.0.0.1:9",        std::nullopt, std::nullopt};
  auto list = vantle::load_known_vantles(w.data() / "vantles.json");
  list.push_back(unpaired);
  list.push_back(unsynced);
  ASSERT_TRUE(vantle::save_known_vantles(w.data() / "vantles.json", list));
  // This one is paired but has no cloud id, so no job in the list can refer to it. The other added
  // Vantle has a cloud id but no token.
  w.put_secret("vantle-token." + unsynced.fingerprint, "t");

  // The list gives 01HB before 01HA, yet the claims go by id. The rest are passed over: 01HREFUSED
  // was refused before, 01HMINE is already claimed by this run, 01HX is for a Vantle that is not
  // paired, 01HY for one not known here, and 01H0 is not queued.
  w.route_cloud(items({queued("01HB"), queued("01HA"), queued("01HREFUSED"), queued("01HMINE"),
                       queued("01HX", "01HUNPAIRED"), queued("01HY", "01HNOBODY"),
                       R"({"id":"01H0","vantleId":"01HVANTLE","appId":"a","status":"claimed"})"}));
  // Both claims are turned down, so no install makes the Vantle busy after the first and the
  // second is still tried.
  for (const char* id : {"01HA", "01HB"})
    w.cloud.route_authorised("POST", std::string("/v1/desktop/vantle-jobs/") + id + "/claim",
                             testing::cloud_error(409, "conflict", "Taken."));
  w.agent->state.with([](agent::AgentState& s) {
    s.refused_jobs.insert("01HREFUSED");
    s.claimed_jobs.insert("01HMINE");
    // Keeps the settling of leftovers out of this test.
    s.leftovers_settled = true;
  });
  pass(w);
  EXPECT_EQ(claim_posts(w), (std::vector<std::string>{"/v1/desktop/vantle-jobs/01HA/claim",
                                                      "/v1/desktop/vantle-jobs/01HB/claim"}));
}

TEST(Loop, APokeWakesTheLoopBeforeItsTick) {
  auto config = short_agent_config();
  // With an hour between ticks, a second pass within the test can only come from the poke.
  config.timings.tick = std::chrono::hours(1);
  config.realtime_timings.long_wait = std::chrono::seconds(30);
  World w(config);
  w.sign_in();
  w.know_device();
  w.route_cloud();

  RunningLoop loop(w.agent);

  ASSERT_TRUE(w.host->wait_for("log:synced"));
  EXPECT_TRUE(w.agent->realtime_started.load());
  EXPECT_EQ(w.cloud.count("GET", kJobs), 1u);

  // Put in place after the first pass has read its list, so the new job can be seen only by a pass
  // that reads again.
  w.cloud.route_authorised("GET", kJobs, ScriptedAnswer::json(200, items({queued("01HNEW")})));
  w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HNEW/claim",
                           testing::cloud_error(409, "conflict", "Taken."));
  const auto poked = std::chrono::steady_clock::now();
  w.agent->poke_sync_loops();
  ASSERT_TRUE(w.host->wait_for("log:job 01HNEW not claimed", 1, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - poked, 5s);

  EXPECT_TRUE(loop.stop());
}

// A host whose first answer about the background setting is an exception.
class BrokenOnceHost : public RecordingHost {
 public:
  bool background_enabled() override {
    // exchange() returns the old value and sets the flag in one step, so exactly one call throws
    // even if several threads ask at once.
    if (!thrown_.exchange(true)) throw std::runtime_error("host broke");
    return RecordingHost::background_enabled();
  }

 private:
  std::atomic<bool> thrown_{false};
};

TEST(Loop, APassThatThrowsIsLoggedAndTheLoopGoesOn) {
  auto config = short_agent_config();
  // The pass that threw is not repeated at once by anything in the test, so a short tick lets the
  // next one follow soon.
  config.timings.tick = 100ms;
  World w(config, std::make_shared<BrokenOnceHost>());
  w.sign_in();
  w.know_device();
  w.route_cloud();

  RunningLoop loop(w.agent);

  EXPECT_TRUE(w.host->wait_for("log:agent pass failed: host broke", 1, 10s));
  // The sync comes after the record in a pass, so this line shows that a later pass got beyond the
  // point where the first one broke.
  EXPECT_TRUE(w.host->wait_for("log:synced", 1, 10s));

  EXPECT_TRUE(loop.stop());
}

TEST(Loop, APokeDuringAPassRunsTheNextPassRightAfterIt) {
  auto config = short_agent_config();
  // The next tick is an hour away, so a second read within the wait below shows that the poke was
  // remembered while the pass was busy.
  config.timings.tick = std::chrono::hours(1);
  config.realtime_timings.long_wait = std::chrono::seconds(30);
  World w(config);
  w.sign_in();
  w.route_cloud();
  w.cloud.route_authorised("GET", kJobs, ScriptedAnswer::json(200, items({})).after(300ms));

  RunningLoop loop(w.agent);

  // The first pass is reading the job list when the poke comes.
  for (int i = 0; i < 300 && w.cloud.count("GET", kJobs) < 1; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(w.cloud.count("GET", kJobs), 1u);
  w.agent->poke_sync_loops();
  // Up to three seconds, 300 tries of 10 ms: the first read alone takes 300 ms, and the second
  // pass starts only after it.
  for (int i = 0; i < 300 && w.cloud.count("GET", kJobs) < 2; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(w.cloud.count("GET", kJobs), 2u);

  EXPECT_TRUE(loop.stop());
}

}  // namespace
}  // namespace quorvel::agent_test

namespace quorvel::agent_test {
namespace {

// Everything the host was handed, as one text.
std::string everything_told(const RecordingHost& host) {
  // Joins the recorded calls with the notices and their jobs as JSON. It serves as the message of
  // a failed wait and as the text searched for credentials; a notice without a Vantle name adds an
  // empty one.
  std::string all;
  for (const auto& c : host.calls()) all += c + "\n";
  for (const auto& n : host.notices())
    all += n->game + " " + n->vantle.value_or("") + " " +
           platform::json::dump_json(cloud::vantle_job_json(n->job)) + "\n";
  return all;
}

TEST(EndToEnd, AQueuedJobIsClaimedInstalledReportedAndTheVantleSynced) {
  World w;
  // Kept so that its tokens can be searched for at the end.
  const auto session = w.sign_in();
  w.know_device();
  w.route_cloud(items({queued("01HJOB")}));
  w.serve_install();
  w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HJOB/claim",
                           ScriptedAnswer::json(200, w.claim_json()));
  // Claims the job and returns while the install goes on in the background, hence the wait for the
  // desktop's notice before anything is checked.
  pass(w);
  ASSERT_TRUE(w.host->wait_for("install_result:")) << everything_told(*w.host);

  EXPECT_EQ(claim_posts(w), std::vector<std::string>{"/v1/desktop/vantle-jobs/01HJOB/claim"});
  ASSERT_TRUE(w.device.last_upload());
  EXPECT_TRUE(w.device.last_upload()->complete);
  ASSERT_FALSE(w.reports().empty());
  EXPECT_TRUE(w.reports().back().starts_with(R"({"status":"installed")")) << w.reports().back();
  // Synced by the pass before the claim, and by the task after the install.
  EXPECT_EQ(w.cloud.count("PUT", w.sync_path()), 2u);
  EXPECT_EQ(w.host->count("vantle_apps:01HVANTLE"), 2);
  EXPECT_EQ(w.host->events().back().step, agent::JobStep::done);
  const auto logs = w.host->logs();
  EXPECT_NE(
      std::find(logs.begin(), logs.end(), "job 01HJOB: installing Game One 1.0 on Test Vantle"),
      logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(), "job 01HJOB: installed"), logs.end());

  // The next pass, poked by the task, reads the list again and finds the job done. The task
  // pokes right after the notice.
  for (int i = 0; i < 400 && w.state().jobs_fetched_at; ++i) std::this_thread::sleep_for(5ms);
  // The cloud now lists the job as installed. The read time was cleared by the task's poke, so the
  // pass below must read this list, and it must not claim the job again.
  w.cloud.route_authorised(
      "GET", kJobs,
      ScriptedAnswer::json(200, items({R"({"id":"01HJOB","vantleId":"01HVANTLE","appId":"app-1",)"
                                       R"("status":"installed"})"})));
  // Taken just before the pass, so the check is for one more read and does not depend on how many
  // came earlier.
  const auto reads = w.cloud.count("GET", kJobs);
  pass(w);
  EXPECT_EQ(w.cloud.count("GET", kJobs), reads + 1);
  EXPECT_EQ(claim_posts(w).size(), 1u);

  // No credential reached the log, the page or the desktop.
  const std::string told = everything_told(*w.host);
  for (const std::string& secret :
       {session.access_token, session.refresh_token, std::string(testing::kFakeVantleToken)}) {
    // An empty text is found in any string, so an empty token would make the next check fail as if
    // it had leaked. Stopping here names the real cause.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(told.find(secret), std::string::npos) << "a credential was told: " << secret;
  }
}

}  // namespace
}  // namespace quorvel::agent_test
