// A Vantle's sync inside agent passes against the fake cloud and the fake Vantle, with the time of
// day set through the host: due updates queued in the quiet hours (web games at once) and only
// once, new builds announced once even across a restart of the agent, the update-watch file kept
// per user and pruned of Vantles no longer paired.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/loop.hpp"
#include "agent/update_watch.hpp"
#include "agent_support.hpp"

namespace quorvel::agent_test {
namespace {

using testing::ScriptedAnswer;

constexpr const char* kJobs = "/v1/me/vantle-jobs";
constexpr const char* kVantleLibrary = "/v1/me/library?vantle=01HVANTLE";

void pass(World& w) {
  run_sync(agent::agent_pass(w.agent));
}

// The Vantle's next sync is now.
void sync_due(World& w) {
  w.agent->state.with(
      [&](agent::AgentState& s) { s.vantle_sync[w.fingerprint].next_sync = agent::Clock::now(); });
}

std::string due(std::string_view app_id, std::string_view build_id, std::string_view version) {
  return fmt::format(
      R"({{"appId":"{}","buildId":"{}","versionName":"{}","versionCode":8,"channelSlug":"main"}})",
      app_id, build_id, version);
}

std::string sync_with(bool auto_update, const std::vector<std::string>& dues) {
  std::string list;
  for (const auto& d : dues) list += (list.empty() ? "" : ",") + d;
  return fmt::format(
      R"({{"vantle":{{"id":"01HVANTLE","name":"Test Vantle","fingerprint":"f","reach":[],)"
      R"("autoUpdate":{},"createdAt":5}},"due":[{}]}})",
      auto_update ? "true" : "false", list);
}

const char* kAccountLibrary = R"({"teams":[{"apps":[
  {"id":"app-1","name":"Game One","platform":"android","packageName":"com.example.game"},
  {"id":"app-2","name":"Web Two","platform":"web","packageName":"com.example.web"}]}]})";

std::string created_job(std::string_view id, std::string_view app_id, std::string_view build) {
  return fmt::format(
      R"({{"id":"{}","vantleId":"01HVANTLE","appId":"{}","status":"queued","buildId":"{}"}})", id,
      app_id, build);
}

std::vector<std::string> job_posts(const World& w) {
  return w.cloud.bodies_to("POST", kJobs);
}

// The game on the Vantle at head build `head` with its status word; the channel names the
// build's version.
std::string vantle_library(std::string_view head, std::string_view version,
                           std::string_view status) {
  return fmt::format(
      R"({{"teams":[{{"apps":[{{"id":"app-1","name":"Game One","platform":"android",)"
      R"("packageName":"com.example.game",)"
      R"("vantle":{{"channelSlug":"main","headBuildId":"{0}","status":{{"status":"{2}"}}}},)"
      R"("channels":[{{"slug":"main","latestBuild":{{"id":"{0}","versionName":"{1}",)"
      R"("versionCode":1,"sha256":"00","size":1}}}}]}}]}}]}})",
      head, version, status);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct AutoUpdateWorld : World {
  AutoUpdateWorld() {
    sign_in();
    know_device();
    route_cloud();
    cloud.route_authorised("GET", "/v1/me/library", ScriptedAnswer::json(200, kAccountLibrary));
  }
};

TEST(AutoUpdate, ANativeGameWaitsForTheQuietHoursAndIsQueuedOnce) {
  AutoUpdateWorld w;
  w.cloud.route_authorised("PUT", w.sync_path(),
                           ScriptedAnswer::json(200, sync_with(true, {due("app-1", "b-2", "2.0"),
                                                                      due("gone", "b-9", "9")})));
  w.cloud.route_authorised("POST", kJobs,
                           ScriptedAnswer::json(200, created_job("01HAUTO", "app-1", "b-2")));
  const std::string waiting =
      "log:Game One 2.0 is due on Test Vantle; it is not a web game, so it waits for the quiet "
      "hours";

  // Minute 179 of a window from 03:00: not yet, said once however often it is seen.
  w.host->set_clock({180, 360}, 179);
  pass(w);
  sync_due(w);
  pass(w);
  EXPECT_TRUE(job_posts(w).empty());
  EXPECT_EQ(w.host->count(waiting), 1);
  EXPECT_EQ(w.host->count("log:synced Test Vantle: 0 of your games on it, 2 update(s) due"), 2);
  EXPECT_EQ(w.cloud.count("GET", kVantleLibrary), 0u);  // no announcements with auto-update on

  // Minute 180: queued, and the job list is read again in the same pass.
  w.host->set_clock({180, 360}, 180);
  sync_due(w);
  const auto reads = w.cloud.count("GET", kJobs);
  pass(w);
  EXPECT_EQ(job_posts(w),
            std::vector<std::string>{R"({"vantleId":"01HVANTLE","appId":"app-1","buildId":"b-2",)"
                                     R"("source":"auto"})"});
  EXPECT_EQ(w.host->count("log:auto-update: Game One 2.0 queued for Test Vantle (job 01HAUTO)"), 1);
  EXPECT_EQ(w.cloud.count("GET", kJobs), reads + 1);

  // Later passes, in the window or not, never queue it again; the game not in the library is
  // passed over without a word.
  sync_due(w);
  pass(w);
  w.host->set_clock({180, 360}, 700);
  sync_due(w);
  pass(w);
  EXPECT_EQ(job_posts(w).size(), 1u);
  EXPECT_EQ(w.host->count(waiting), 1);
  for (const auto& line : w.host->logs()) EXPECT_EQ(line.find("gone"), std::string::npos) << line;
}

TEST(AutoUpdate, AWebGameIsQueuedAtOnceAndACloudFailureIsTriedAgain) {
  AutoUpdateWorld w;
  w.cloud.route_authorised(
      "PUT", w.sync_path(),
      ScriptedAnswer::json(200, sync_with(true, {due("app-2", "b-7", "7.0")})));
  w.cloud.route_once("POST", kJobs, testing::cloud_error(503, "busy", "Try later."));
  w.cloud.route_authorised("POST", kJobs,
                           ScriptedAnswer::json(200, created_job("01HWEB", "app-2", "b-7")));
  w.host->set_clock({180, 360}, 700);
  pass(w);
  EXPECT_EQ(w.host->count("log:auto-update: Web Two 7.0 not queued for Test Vantle: Try later."),
            1);
  sync_due(w);
  pass(w);
  EXPECT_EQ(job_posts(w).size(), 2u);
  EXPECT_EQ(w.host->count("log:auto-update: Web Two 7.0 queued for Test Vantle (job 01HWEB)"), 1);
  EXPECT_EQ(w.host->count("log:Web Two 7.0 is due"), 0);
}

TEST(AutoUpdate, AFailureOtherThanTheCloudsIsNotTriedAgain) {
  AutoUpdateWorld w;
  // The pairing is forgotten while the sync is under way: the job finds the Vantle not paired.
  const std::string token_entry = "vantle-token." + w.fingerprint;
  w.cloud.route("PUT", w.sync_path(), [&](const testing::CloudRequestRecord&) {
    (void)w.secrets->remove(token_entry);
    return ScriptedAnswer::json(200, sync_with(true, {due("app-2", "b-7", "7.0")}));
  });
  w.host->set_clock({180, 360}, 200);
  pass(w);
  EXPECT_EQ(
      w.host->count("log:auto-update: Web Two 7.0 not queued for Test Vantle: Pair this Vantle "
                    "first."),
      1);
  w.put_secret(token_entry, std::string(testing::kFakeVantleToken));
  sync_due(w);
  pass(w);
  EXPECT_EQ(job_posts(w).size(), 0u);
  EXPECT_EQ(w.host->count("log:auto-update: Web Two"), 1);
}

struct AnnounceWorld : World {
  AnnounceWorld() {
    sign_in();
    know_device();
    route_cloud();
    show("b-1", "1.0", "installed");
  }
  void show(std::string_view head, std::string_view version, std::string_view status) {
    cloud.route_authorised("GET", kVantleLibrary,
                           ScriptedAnswer::json(200, vantle_library(head, version, status)));
  }
  void next_pass(std::string_view head, std::string_view version, std::string_view status) {
    show(head, version, status);
    sync_due(*this);
    pass(*this);
  }
  fs::path watch_file() const { return data() / "update-watch.json"; }
  agent::File watched() const { return agent::read_agent_file(watch_file()); }
};

TEST(Announcements, ANewBuildIsAnnouncedOnceEvenAcrossARestart) {
  AnnounceWorld w;
  // The first look records what is there and announces nothing.
  pass(w);
  EXPECT_EQ(w.host->new_builds().size(), 0u);
  EXPECT_EQ(slurp(w.watch_file()),
            fmt::format("{{\n  \"userId\": \"user-1\",\n  \"vantles\": {{\n    \"{}\": {{\n"
                        "      \"app-1:main\": \"b-1\"\n    }}\n  }}\n}}",
                        w.fingerprint));

  w.next_pass("b-2", "2.0", "update_available");
  ASSERT_EQ(w.host->new_builds().size(), 1u);
  const core::NewBuildNotice notice = w.host->new_builds()[0];
  EXPECT_EQ(notice.appId, "app-1");
  EXPECT_EQ(notice.buildId, "b-2");
  EXPECT_EQ(notice.game, "Game One");
  EXPECT_EQ(notice.version, "2.0");
  EXPECT_EQ(notice.vantle, "Test Vantle");
  EXPECT_EQ(w.host->count("log:Game One 2.0 is ready for Test Vantle"), 1);
  EXPECT_EQ(w.cloud.requests_to("GET", kJobs).back().target,
            "/v1/me/vantle-jobs?vantle=01HVANTLE&active=1");

  w.next_pass("b-2", "2.0", "update_available");
  EXPECT_EQ(w.host->new_builds().size(), 1u);

  // A new agent on the same files: the build was seen before.
  w.agent = agent::Agent::create(w.core, w.host, short_agent_config());
  pass(w);
  EXPECT_EQ(w.host->count("log:synced Test Vantle"), 4);
  EXPECT_EQ(w.host->new_builds().size(), 1u);

  // The next build is news again; one without a version name is called so.
  w.next_pass("b-3", " ", "installed");
  ASSERT_EQ(w.host->new_builds().size(), 2u);
  EXPECT_EQ(w.host->new_builds()[1].buildId, "b-3");
  EXPECT_EQ(w.host->new_builds()[1].version, std::nullopt);
  EXPECT_EQ(w.host->count("log:Game One (a newer build) is ready for Test Vantle"), 1);

  // A change while the game is not installed there is recorded, not announced.
  w.next_pass("b-4", "4.0", "not_installed");
  w.next_pass("b-4", "4.0", "installed");
  EXPECT_EQ(w.host->new_builds().size(), 2u);
  EXPECT_EQ(w.watched().vantles.at(w.fingerprint).at("app-1:main"), "b-4");
}

TEST(Announcements, ABuildAlreadyBeingInstalledIsNotAnnounced) {
  AnnounceWorld w;
  pass(w);
  w.cloud.route_authorised(
      "GET", "/v1/me/vantle-jobs?vantle=01HVANTLE&active=1",
      ScriptedAnswer::json(200, R"({"items":[{"id":"j","vantleId":"01HVANTLE","appId":"app-1",)"
                                R"("status":"downloading","buildId":"b-2"}]})"));
  w.next_pass("b-2", "2.0", "installed");
  EXPECT_EQ(w.host->new_builds().size(), 0u);
  EXPECT_EQ(
      w.host->count(
          "log:Game One has a newer build for Test Vantle, and it is already being installed"),
      1);

  // When the active jobs cannot be read, the build is announced.
  w.cloud.route("GET", "/v1/me/vantle-jobs?vantle=01HVANTLE&active=1",
                testing::cloud_error(500, "down", "Later."));
  w.next_pass("b-3", "3.0", "installed");
  EXPECT_EQ(w.host->new_builds().size(), 1u);
}

TEST(Announcements, AnotherUsersFileIsStartedAgainAndAnnouncesNothing) {
  AnnounceWorld w;
  agent::File theirs{"someone-else", {}};
  theirs.vantles[w.fingerprint] = {{"app-1:main", "b-0"}};
  theirs.vantles["other-vantle"] = {{"x:main", "b-9"}};
  ASSERT_TRUE(agent::write_agent_file(w.watch_file(), theirs));
  w.show("b-1", "1.0", "update_available");
  pass(w);
  EXPECT_EQ(w.host->new_builds().size(), 0u);
  agent::File mine{"user-1", {}};
  mine.vantles[w.fingerprint] = {{"app-1:main", "b-1"}};
  EXPECT_EQ(w.watched(), mine);

  // A file without a user is not this user's either.
  agent::File nobody{std::nullopt, mine.vantles};
  nobody.vantles[w.fingerprint]["app-1:main"] = "b-0";
  ASSERT_TRUE(agent::write_agent_file(w.watch_file(), nobody));
  w.next_pass("b-1", "1.0", "update_available");
  EXPECT_EQ(w.host->new_builds().size(), 0u);
  EXPECT_EQ(w.watched(), mine);
}

TEST(Announcements, ALibraryThatCannotBeReadIsLoggedAndChangesNothing) {
  AnnounceWorld w;
  w.cloud.route("GET", kVantleLibrary, testing::cloud_error(502, "bad_gateway", "Try again."));
  pass(w);
  EXPECT_EQ(w.host->count("log:new builds for Test Vantle not looked for: Try again."), 1);
  EXPECT_FALSE(fs::exists(w.watch_file()));
}

// Files written by this process may grow to `bytes` while it lives (writes beyond fail).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_signal_);
  }

 private:
  rlimit previous_{};
  void (*previous_signal_)(int) = nullptr;
};

TEST(Announcements, WhatCannotBeKeptIsNotAnnouncedAndIsAnnouncedByTheNextLook) {
  AnnounceWorld w;
  // Many games, so that the update-watch file is larger than the known-Vantles file.
  const auto library = [](std::string_view first_head) {
    std::string apps;
    for (int i = 1; i <= 12; ++i) {
      apps += fmt::format(
          R"({}{{"id":"app-{}","name":"Game {}","platform":"android","packageName":"p{}",)"
          R"("vantle":{{"channelSlug":"main","headBuildId":"{}","status":{{"status":"installed"}}}}}})",
          i == 1 ? "" : ",", i, i, i, i == 1 ? first_head : "b-1");
    }
    return R"({"teams":[{"apps":[)" + apps + "]}]}";
  };
  w.cloud.route_authorised("GET", kVantleLibrary, ScriptedAnswer::json(200, library("b-1")));
  pass(w);
  const auto known_size = fs::file_size(w.data() / "vantles.json");
  ASSERT_GT(fs::file_size(w.watch_file()), known_size + 64);

  w.cloud.route_authorised("GET", kVantleLibrary, ScriptedAnswer::json(200, library("b-2")));
  sync_due(w);
  {
    FileSizeLimit limit(known_size + 32);
    pass(w);
  }
  EXPECT_EQ(w.host->count("log:new builds for Test Vantle not announced: what was seen could not "
                          "be kept (file too large)"),
            1);
  EXPECT_EQ(w.host->new_builds().size(), 0u);
  EXPECT_EQ(w.watched().vantles.at(w.fingerprint).at("app-1:main"), "b-1");

  sync_due(w);
  pass(w);
  ASSERT_EQ(w.host->new_builds().size(), 1u);
  EXPECT_EQ(w.host->new_builds()[0].buildId, "b-2");
  EXPECT_EQ(w.host->count("log:Game 1 (a newer build) is ready for Test Vantle"), 1);
}

TEST(UpdateWatchPruning, APassDropsTheVantlesNoLongerPairedFromTheFile) {
  World w;
  w.sign_in();
  w.know_device();
  w.route_cloud();
  agent::File file{std::nullopt, {}};
  file.vantles[w.fingerprint] = {{"app-1:main", "b-1"}};
  file.vantles["gone"] = {{"app-1:main", "b-1"}};
  ASSERT_TRUE(agent::write_agent_file(w.data() / "update-watch.json", file));
  // The paired Vantle is busy, so only the pruning touches the file.
  w.agent->state.with([&](agent::AgentState& s) {
    s.busy_vantles.insert(w.fingerprint);
    s.vantle_sync["gone"] = agent::VantleSyncState{};
  });
  pass(w);
  file.vantles.erase("gone");
  EXPECT_EQ(agent::read_agent_file(w.data() / "update-watch.json"), file);
  EXPECT_EQ(slurp(w.data() / "update-watch.json"), agent::serialize_agent_file(file));
}

}  // namespace
}  // namespace quorvel::agent_test
