// What an earlier run left: unfinished jobs (which jobs they are, when their build counts as
// landed, and settling them against the fake cloud and the fake Vantle), and files of the
// artifact cache.
#include <algorithm>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent/artifacts.hpp"
#include "agent/leftovers.hpp"
#include "agent_support.hpp"
#include "cloud/jobs.hpp"

namespace quorvel::agent_test {
namespace {

using testing::ScriptedAnswer;

// A text that does not decode fails the test and gives an empty job, so the caller's loop goes on
// without reading a missing value. gtest evaluates the streamed error only when the check fails,
// so it is not touched on success.
cloud::VantleJob job_of(std::string_view text) {
  auto job = cloud::decode_vantle_job(text);
  EXPECT_TRUE(job) << job.error();
  return job ? *job : cloud::VantleJob{};
}

// The desktop is "d" and this run has claimed "mine". A job is left over only if its status is
// claimed, downloading or installing, its claimedBy is this desktop, and its id is not among the
// run's own claims. A null or absent claimedBy counts as someone else's.
TEST(Leftovers, WhichJobsAreLeftOver) {
  struct Case {
    const char* job;
    bool leftover;
  };
  const Case cases[] = {
      {R"({"id":"j","vantleId":"v","appId":"a","status":"installing","claimedBy":"d"})", true},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"downloading","claimedBy":"d"})", true},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"claimed","claimedBy":"d"})", true},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"queued","claimedBy":"d"})", false},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"installed","claimedBy":"d"})", false},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"claimed","claimedBy":"other"})", false},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"claimed","claimedBy":null})", false},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"claimed"})", false},
      {R"({"id":"mine","vantleId":"v","appId":"a","status":"claimed","claimedBy":"d"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::is_leftover(job_of(c.job), "d", {"mine"}), c.leftover) << c.job;
}

TEST(Leftovers, WhenTheBuildCountsAsLanded) {
  // The app "b" comes first with version code 1, so a lookup by position instead of by app id
  // would compare the wrong code. The second list has the app without any version code.
  const std::vector<cloud::SyncedApp> with_code{{"b", 1, "x"}, {"a", 7, "1.0"}};
  const std::vector<cloud::SyncedApp> without_code{{"a", std::nullopt, std::nullopt}};
  struct Case {
    const char* job;
    const std::vector<cloud::SyncedApp>* apps;
    bool landed;
  };
  // When the job has a version code, the listed app must have the very same integer: 7 matches 7,
  // while 6, 7.0 and the text "7" do not. When neither side has one, being listed is enough, but
  // only for a job of kind install that had got as far as downloading or installing.
  const Case cases[] = {
      {R"({"id":"j","vantleId":"v","appId":"a","status":"installing","versionCode":7})", &with_code,
       true},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"installing","versionCode":6})", &with_code,
       false},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"installing","versionCode":7.0})",
       &with_code, false},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"installing","versionCode":"7"})",
       &with_code, false},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"installing"})", &with_code, false},
      {R"({"id":"j","vantleId":"v","appId":"c","status":"installing","versionCode":7})", &with_code,
       false},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"installing","kind":"install"})",
       &without_code, true},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"downloading","kind":"install"})",
       &without_code, true},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"claimed","kind":"install"})",
       &without_code, false},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"installing","kind":"remove"})",
       &without_code, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent::job_landed(job_of(c.job), *c.apps), c.landed) << c.job;
}

// claimedBy is the desktop id that LeftoverWorld sets, so these jobs count as this computer's own.
// The parts are joined without escaping, so the ids must not contain quotes or backslashes.
std::string leftover(std::string_view id, std::string_view vantle, std::string_view status,
                     int version_code) {
  return std::string(R"({"id":")") + std::string(id) + R"(","vantleId":")" + std::string(vantle) +
         R"(","appId":"app-1","status":")" + std::string(status) +
         R"(","claimedBy":"desk-1","kind":"install","versionCode":)" +
         std::to_string(version_code) + "}";
}

struct Settled {
  std::vector<std::string> reports;  // "<id> <body>"
  std::vector<std::string> logs;
  std::size_t syncs = 0;
  bool settled = false;
};

// Runs the settling to its end and then gathers what the cloud, the log and the agent's state show
// of it. The reports are taken from every PATCH in order of arrival, so a test sees the order of
// the jobs too.
Settled settle(World& w, std::vector<std::string> jobs) {
  std::vector<cloud::VantleJob> list;
  for (const auto& j : jobs) list.push_back(job_of(j));
  run_sync(agent::settle_leftovers(w.agent, list));
  Settled out;
  for (const auto& r : w.cloud.requests())
    if (r.method == "PATCH") out.reports.push_back(r.path + " " + r.body);
  out.logs = w.host->logs();
  out.syncs = w.cloud.count("PUT", w.sync_path());
  out.settled = w.state().leftovers_settled;
  return out;
}

// A signed-in world in which reports for j1, j2 and j3 are accepted. The desktop id is written
// straight into the state because no pass runs here to fetch it from the cloud.
struct LeftoverWorld : World {
  LeftoverWorld() {
    sign_in();
    know_device();
    route_cloud();
    for (const char* id : {"j1", "j2", "j3"})
      cloud.route_authorised("PATCH", std::string("/v1/desktop/vantle-jobs/") + id,
                             ScriptedAnswer::json(200, "{}"));
    // The game on the Vantle has version code 7, so a leftover made with 7 has landed and one made
    // with 6 has not.
    device.set_apps({{"x1", "Game", "com.example.game", std::nullopt, "1.0", 7, false}});
    agent->state.with([](agent::AgentState& s) { s.desktop_id = "desk-1"; });
  }
};

// j1 asks for version 7, which the Vantle has, so it is reported installed. j2 asks for 6 and
// fails. j3 names a Vantle this computer does not know, so it fails without a read. j1 and j2
// share a Vantle, and the single sync answers for both.
TEST(Leftovers, ReportedByWhatTheVantleShowsReadingEachVantleOnce) {
  LeftoverWorld w;
  auto out = settle(
      w, {leftover("j1", "01HVANTLE", "installing", 7), leftover("j2", "01HVANTLE", "claimed", 6),
          leftover("j3", "01HUNKNOWN", "downloading", 7)});
  EXPECT_EQ(out.syncs, 1u);
  EXPECT_EQ(out.reports,
            (std::vector<std::string>{
                R"(/v1/desktop/vantle-jobs/j1 {"status":"installed"})",
                R"(/v1/desktop/vantle-jobs/j2 {"status":"failed","vantleMessage":"Quorvel was )"
                R"(closed before this install finished."})",
                R"(/v1/desktop/vantle-jobs/j3 {"status":"failed","vantleMessage":"Quorvel was )"
                R"(closed before this install finished."})"}));
  EXPECT_EQ(out.logs,
            (std::vector<std::string>{
                "job j1 was left unfinished by a previous run, and the Vantle has its build; "
                "reported installed",
                "job j2 was left unfinished by a previous run; reported failed",
                "job j3 was left unfinished by a previous run; reported failed"}));
  EXPECT_TRUE(out.settled);
}

TEST(Leftovers, AVantleThatCannotBeReadCountsAsNotLanded) {
  LeftoverWorld w;
  // With the Vantle gone, even version 7, which would have matched, cannot be confirmed, so both
  // jobs are reported failed.
  w.device.stop();
  auto out = settle(w, {leftover("j1", "01HVANTLE", "installing", 7),
                        leftover("j2", "01HVANTLE", "installing", 7)});
  ASSERT_EQ(out.reports.size(), 2u);
  for (const auto& r : out.reports) EXPECT_NE(r.find(R"("status":"failed")"), std::string::npos);
  ASSERT_GE(out.logs.size(), 1u);
  EXPECT_TRUE(
      out.logs[0].starts_with("job j1: its Vantle could not be read to see whether it "
                              "landed: "))
      << out.logs[0];
  // One line for two jobs on the same Vantle: the failed read is remembered for j2 and not tried
  // again.
  EXPECT_EQ(
      std::count_if(out.logs.begin(), out.logs.end(),
                    [](const std::string& l) { return l.find("could not be read") != l.npos; }),
      1);
}

TEST(Leftovers, AReportTheCloudRefusesIsLoggedAndTheRunStillSettles) {
  LeftoverWorld w;
  // Replaces the accepting answer for j1. The message in the cloud's error is repeated word for
  // word at the end of the log line.
  w.cloud.route("PATCH", "/v1/desktop/vantle-jobs/j1",
                testing::cloud_error(409, "conflict", "The job has ended."));
  auto out = settle(w, {leftover("j1", "01HVANTLE", "installing", 7)});
  EXPECT_EQ(out.logs.back(), "job j1 could not be reported: The job has ended.");
  EXPECT_TRUE(out.settled);
}

TEST(Leftovers, ThisRunsOwnClaimsAndAMissingDesktopAreLeftAlone) {
  LeftoverWorld w;
  // A job this run claimed is still in its own hands, so reporting it failed would contradict a
  // live install. Skipping it still counts as settling.
  w.agent->state.with([](agent::AgentState& s) { s.claimed_jobs.insert("j1"); });
  auto out = settle(w, {leftover("j1", "01HVANTLE", "installing", 7)});
  EXPECT_TRUE(out.reports.empty());
  EXPECT_TRUE(out.settled);

  LeftoverWorld none;
  // Without a desktop id no job can be told to be this computer's. The flag stays unset, which
  // leaves the settling to a later pass.
  none.agent->state.with([](agent::AgentState& s) { s.desktop_id.reset(); });
  out = settle(none, {leftover("j1", "01HVANTLE", "installing", 7)});
  EXPECT_TRUE(out.reports.empty());
  EXPECT_FALSE(out.settled);
}

// A file of the given age in the artifact cache.
void seed(const fs::path& path, std::chrono::hours age) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "bytes";
  // The age is set after the stream above has closed, as writing would bring the time back to now.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(ArtifactLeftovers, PartsAndOldKeptArtifactsGoUnlessAJobHoldsTheirBuild) {
  World w;
  const fs::path folder = agent::artifacts_folder(w.core->install->cache_folder);
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool stays;
  };
  // Three rules are mixed here. A .part file goes at any age, other names that start with a build
  // id go only when old, and both stay while their build's lock is held. Names that do not start
  // with a build id are left alone however old they are.
  const Case cases[] = {
      {"b-1.part", 0h, false},                 // a download a crash cut short
      {"b-2.part", 0h, true},                  // b-2 is downloading now
      {"b-3-Game-1.0-7.apk", 48h, false},      // kept for a retry that never came
      {"b-4-Game-1.0-7.apk", 48h, true},       // b-4's install is using it
      {"b-5-Game-1.0-7.apk", 1h, true},        // a retry may still come
      {"b-6-Game-1.0-7.apk.tmp", 48h, false},  // any name after the build id
      {"notes.txt", 48h, true},                // not named as the cache names its files
      {".b-7-Game.apk", 48h, true},
  };
  for (const auto& c : cases) seed(folder / c.name, c.age);
  // Named like an artifact and just as old, so only its being a folder can save it. Its time is
  // set after it is created, since creation stamps it with now.
  fs::create_directory(folder / "b-8-folder");
  fs::last_write_time(folder / "b-8-folder", fs::file_time_type::clock::now() - 48h);

  auto& locks = *w.core->install->build_locks;
  // Stands in for a running job. Both locks live until the end of the test, so they are held
  // throughout the clearing.
  auto downloading = locks.try_lock("b-2");
  auto installing = locks.try_lock("b-4");
  ASSERT_TRUE(downloading && installing);
  run_sync(agent::clear_artifact_leftovers(w.agent));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(folder / c.name), c.stays) << c.name;
  EXPECT_TRUE(fs::exists(folder / "b-8-folder"));
  // The builds are free again afterwards.
  EXPECT_TRUE(locks.try_lock("b-1"));
  EXPECT_TRUE(locks.try_lock("b-3"));
}

TEST(ArtifactLeftovers, TheAgentClearsThemAsItStarts) {
  World w;
  const fs::path part = agent::artifacts_folder(w.core->install->cache_folder) / "b-1.part";
  seed(part, 0h);
  // Nobody has signed in to this world, so the clearing has to happen without a session.
  RunningLoop loop(w.agent);
  // Waits up to five seconds, 500 tries of 10 ms, as the loop does its clearing on another thread.
  for (int i = 0; i < 500 && fs::exists(part); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(loop.stop());
}

}  // namespace
}  // namespace quorvel::agent_test
