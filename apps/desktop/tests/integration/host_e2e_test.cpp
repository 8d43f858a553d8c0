// The program's side of an install, end to end in one process: the core and the agent built by
// the program's own assembly on the real keyring, a pass against the fake cloud and the fake
// Vantle, and the result reaching the desktop's notification service (a stand-in on the test's
// own session bus) and the log, which holds no credential.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "agent/loop.hpp"
#include "host.hpp"
#include "install_world.hpp"
#include "log.hpp"
#include "native.hpp"
#include "notification_service.hpp"
#include "runtime/runtime.hpp"
#include "secret_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool real_keyring() {
  const char* mode = std::getenv("QUORVEL_KEYRING_MODE");
  return mode && std::string_view(mode) == "keyring";
}

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-host-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                             "NO_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    if (!real_keyring()) std::printf("no keyring daemon here: the secrets stay in memory\n");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!HasFailure()) fs::remove_all(root_, ignored);
  }

  // The program's states and assembly on a headless application.
  void assemble() {
    auto app = webshell::AppBuilder().build("app.quorvel.hoste2e", {"/opt/quorvel/quorvel"});
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
    auto log = std::make_shared<Log>(root_ / "logs");
    register_app_log(log);
    app_->manage(log);
    auto config = core_config(world_.cloud.origin(), "1.2.3", root_ / "data", root_ / "cache",
                              CoreTestHooks{true, true, true}, true, std::nullopt);
    if (!real_keyring()) config.secrets = std::make_shared<core::MemorySecretStore>();
    auto native = assemble_native(app_, std::move(config));
    ASSERT_TRUE(native) << native.error();
    native_ = *native;
    session_ = world_.store_session(*native_->core->secrets);
    world_.store_paired_vantle(root_ / "data", *native_->core->secrets);
    world_.route_all(e2e::job_items({e2e::job_json(e2e::kJobId, "queued")}));
  }

  void pass() {
    auto strand = boost::asio::make_strand(platform::runtime_executor());
    boost::asio::co_spawn(strand, agent::agent_pass(native_->agent), boost::asio::use_future).get();
  }

  // Runs the main thread's queue (where the host looks at the window) until `done`.
  template <class F>
  bool pump_until(F done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::string log_text() const {
    std::ifstream in(root_ / "logs" / std::string(kLogFileName));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void expect_no_credential_in_log() {
    const std::string log = log_text();
    for (const std::string& secret :
         {session_.access_token, session_.refresh_token, std::string(testing::kFakeVantleToken)}) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(log.find(secret), std::string::npos) << "a credential reached the log: " << secret;
    }
  }

  fs::path root_;
  e2e::InstallWorld world_;
  AppHandle app_;
  std::shared_ptr<Native> native_;
  testing::IssuedSession session_;
};

TEST_F(HostEndToEnd, AQueuedJobIsInstalledAndTheDesktopIsTold) {
  auto service = testing::NotificationService::start();
  if (!service) GTEST_SKIP() << "no session bus of the test's own (run under dbus-run-session)";
  assemble();
  pass();
  ASSERT_TRUE(pump_until([&] { return !service->received().empty(); }, 60s))
      << "no notification came; the log:\n"
      << log_text();

  const auto got = service->received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].app_name, "app.quorvel.desktop");
  EXPECT_EQ(got[0].summary, "Game One is on Test Vantle");
  EXPECT_EQ(got[0].body, "Installed and ready to play.");

  const std::string claim = "/v1/desktop/vantle-jobs/" + std::string(e2e::kJobId) + "/claim";
  EXPECT_EQ(world_.cloud.count("POST", claim), 1u);
  EXPECT_EQ(world_.cloud.count("PUT", "/v1/desktop"), 1u);
  ASSERT_FALSE(world_.reports().empty());
  EXPECT_TRUE(world_.reports().back().starts_with(R"({"status":"installed")"));
  EXPECT_EQ(world_.cloud.count("PUT", world_.sync_path()), 2u) << "before the claim and after";
  ASSERT_TRUE(world_.device.last_upload());
  EXPECT_TRUE(world_.device.last_upload()->complete);

  const std::string log = log_text();
  EXPECT_NE(log.find(" agent: job " + std::string(e2e::kJobId) + ": installed"), std::string::npos)
      << log;
  expect_no_credential_in_log();
}

TEST_F(HostEndToEnd, ARefusedNotificationIsLoggedAndTheInstallStands) {
  testing::NotificationServiceOptions options;
  options.refuse = true;
  auto service = testing::NotificationService::start(options);
  if (!service) GTEST_SKIP() << "no session bus of the test's own (run under dbus-run-session)";
  assemble();
  pass();
  ASSERT_TRUE(pump_until(
      [&] { return log_text().find("a desktop notification was not shown") != std::string::npos; },
      60s))
      << log_text();
  EXPECT_EQ(service->received().size(), 1u);
  EXPECT_TRUE(world_.reports().back().starts_with(R"({"status":"installed")"));
  expect_no_credential_in_log();
}

}  // namespace
}  // namespace quorvel::app
