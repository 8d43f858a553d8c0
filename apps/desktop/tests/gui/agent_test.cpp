// The real program with a stored session: the agent it starts registers this computer with the
// cloud, claims and installs what the cloud queued for the paired Vantle, tells the storefront
// page ("qv:job", "qv:vantle_apps") and the log, and keeps every credential out of the log. The
// window is in front, so the install's result is not shown as a desktop notification.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "core.hpp"
#include "harness.hpp"
#include "install_world.hpp"
#include "keychain_store.hpp"
#include "keyring.hpp"
#include "notification_service.hpp"

namespace quorvel::gui {
namespace {

using testing::ScriptedAnswer;

class Agent : public GuiTest {
 protected:
  std::filesystem::path data_folder() const { return root_ / "data" / "app.quorvel.desktop"; }

  std::string log_text() const {
    std::ifstream in(data_folder() / "logs" / "quorvel.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::map<std::string, std::string> program_env() const {
    return {{"QUORVEL_API_ORIGIN", world_.cloud.origin()},
            {"QUORVEL_ALLOW_LOOPBACK", "1"},
            {"QUORVEL_NO_SWEEP", "1"},
            {"QUORVEL_NO_MDNS", "1"}};
  }

  e2e::InstallWorld world_;
};

TEST_F(Agent, ASignedInProgramRegistersInstallsAndTellsThePage) {
  if (!start_keyring(root_)) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
  auto notifications = testing::NotificationService::start();
  ASSERT_TRUE(notifications) << "the notification stand-in could not own its name";
  core::KeychainStore keyring;
  const auto session = world_.store_session(keyring);
  world_.store_paired_vantle(data_folder(), keyring);
  ASSERT_TRUE(keyring.get("session").value_or(std::nullopt)) << "the keyring does not keep entries";

  site_->set_route_page("", R"JS(
    await Q.event.listen('qv:job', (e) => report({kind: 'job', step: e.payload.step,
        keys: Object.keys(e.payload), jobKeys: Object.keys(e.payload.job),
        status: e.payload.job.status, bytesDone: e.payload.bytesDone}));
    await Q.event.listen('qv:vantle_apps', (e) => report({kind: 'vantle_apps', payload: e.payload}));
    report({kind: 'listening'});
  )JS");

  // The job list holds the queued job back until the page listens, so that no event of the
  // install can come before it.
  world_.route_all(e2e::job_items({}));
  struct Gate {
    std::mutex mutex;
    std::condition_variable open_cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  const std::string queued = e2e::job_items({e2e::job_json(e2e::kJobId, "queued")});
  const std::string installed = e2e::job_items({e2e::job_json(e2e::kJobId, "installed")});
  world_.cloud.route("GET", "/v1/me/vantle-jobs", [=](const auto& request) {
    if (request.authorization.empty()) return testing::cloud_error(401, "unauthorized", "No.");
    std::unique_lock lock(gate->mutex);
    gate->open_cv.wait_for(lock, 30s, [&] { return gate->open; });
    return ScriptedAnswer::json(200, claimed->load() ? installed : queued);
  });
  const std::string claim_answer = world_.claim_json();
  world_.cloud.route("POST", "/v1/desktop/vantle-jobs/" + std::string(e2e::kJobId) + "/claim",
                     [=](const auto& request) {
                       if (request.authorization.empty())
                         return testing::cloud_error(401, "unauthorized", "No.");
                       claimed->store(true);
                       return ScriptedAnswer::json(200, claim_answer);
                     });

  auto program = launch({}, program_env());
  ASSERT_TRUE(wait_report(*site_, "listening", 30s));
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->open_cv.notify_all();

  auto done = site_->wait_report(
      [](const nlohmann::json& r) { return r.value("kind", "") == "job" && r["step"] == "done"; },
      60s);
  ASSERT_TRUE(done) << log_text();
  EXPECT_EQ((*done)["status"], "installed");
  EXPECT_EQ((*done)["keys"],
            (nlohmann::json{"job", "step", "bytesDone", "bytesTotal", "removeFirst"}));
  const auto job_keys = (*done)["jobKeys"];
  ASSERT_GE(job_keys.size(), 7u);
  EXPECT_EQ(nlohmann::json(std::vector<nlohmann::json>(job_keys.begin(), job_keys.begin() + 7)),
            (nlohmann::json{"id", "vantleId", "appId", "buildId", "status", "progress",
                            "vantleMessage"}));

  // Steps with byte counts came before the end.
  bool counted = false;
  for (const auto& r : site_->reports())
    counted |=
        r.value("kind", "") == "job" && r["step"] == "downloading" && r["bytesDone"].is_number();
  EXPECT_TRUE(counted);
  EXPECT_TRUE(site_->wait_report(
      [](const nlohmann::json& r) {
        return r.value("kind", "") == "vantle_apps" &&
               r["payload"] == nlohmann::json{{"vantleId", std::string(e2e::kVantleId)}};
      },
      10s));

  // This computer's desktop record.
  auto records = world_.cloud.requests_to("PUT", "/v1/desktop");
  ASSERT_FALSE(records.empty());
  auto record = nlohmann::json::parse(records.front().body);
  EXPECT_EQ(record["platform"], "linux");
  EXPECT_EQ(record["background"], false);
  ASSERT_TRUE(record["version"].is_string());
  EXPECT_EQ(records.front().user_agent, "Quorvel-Desktop/" + record["version"].get<std::string>());
  const auto host = core::read_host_name();
  EXPECT_EQ(record["name"], host ? nlohmann::json(*host) : nlohmann::json(nullptr));
  EXPECT_FALSE(record.contains("updateFailure"));
  EXPECT_TRUE(world_.reports().back().starts_with(R"({"status":"installed")"));

  // The window is in front: the result is on the page, not on the desktop.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(notifications->received().empty());

  const std::string log = log_text();
  const std::string job = std::string(e2e::kJobId);
  EXPECT_NE(log.find(" agent: job " + job + ": installing Game One 1.0 on Test Vantle"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" agent: job " + job + ": installed"), std::string::npos) << log;
  for (const std::string& secret :
       {session.access_token, session.refresh_token, std::string(testing::kFakeVantleToken)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a credential reached the log: " << secret;
  }
}

// A job link handed over by a second launch: the running program registers, reads the job,
// claims it and opens the game's page, which then follows the install.
TEST_F(Agent, AJobLinkFromASecondLaunchClaimsTheJobAndOpensTheGame) {
  if (!start_keyring(root_)) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
  core::KeychainStore keyring;
  world_.store_session(keyring);
  world_.store_paired_vantle(data_folder(), keyring);
  ASSERT_TRUE(keyring.get("session").value_or(std::nullopt)) << "the keyring does not keep entries";

  site_->set_route_page("", R"JS(
    await Q.event.listen('qv:deep_link', (e) => report({kind: 'link', payload: e.payload}));
    await Q.event.listen('qv:job', (e) => report({kind: 'job', step: e.payload.step,
        status: e.payload.job.status}));
    report({kind: 'listening'});
  )JS");

  // Nothing is queued in the job list, so only the link can claim; the build download waits
  // until the game's page listens, so that the install's end reaches it.
  const std::string job(e2e::kJobId);
  const std::string game = "/library/game/" + std::string(e2e::kAppId);
  world_.route_all(e2e::job_items({}));
  world_.cloud.route_authorised("GET", "/v1/me/vantle-jobs/" + job,
                                ScriptedAnswer::json(200, e2e::job_json(job, "queued")));
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  const std::string build = world_.build;
  world_.cloud.route("GET", "/v1/builds/b-1/download", [=](const auto& request) {
    if (request.authorization.empty()) return testing::cloud_error(401, "unauthorized", "No.");
    opened.wait_for(30s);
    auto answer = ScriptedAnswer::json(200, build);
    answer.headers.emplace_back("Content-Type", "application/octet-stream");
    return answer;
  });

  auto program = launch({}, program_env());
  ASSERT_TRUE(wait_report(*site_, "listening", 30s, "/library"));
  auto second = launch({"quorvel://job/" + job}, program_env());
  EXPECT_EQ(second->wait(20s), std::optional<int>(0)) << "the second launch hands over and ends";

  auto link = wait_report(*site_, "link", 30s, game);
  ASSERT_TRUE(link) << log_text();
  EXPECT_EQ((*link)["payload"], (nlohmann::json{{"url", "quorvel://job/" + job}}));
  EXPECT_EQ(world_.cloud.count("POST", "/v1/desktop/vantle-jobs/" + job + "/claim"), 1u);
  ASSERT_TRUE(wait_report(*site_, "listening", 10s, game));
  gate->set_value();

  auto done = site_->wait_report(
      [&](const nlohmann::json& r) {
        return r.value("kind", "") == "job" && r["step"] == "done" && r["path"] == game;
      },
      60s);
  ASSERT_TRUE(done) << log_text();
  EXPECT_EQ((*done)["status"], "installed");
  const std::string log = log_text();
  EXPECT_NE(log.find(" link: quorvel://job/" + job + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" link: job " + job + " is claimed\n"), std::string::npos) << log;
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace quorvel::gui
