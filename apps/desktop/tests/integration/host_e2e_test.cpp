// The program's side of an install, end to end in one process: the core and the agent built by
// the program's own assembly on the real keyring, a pass against the fake cloud and the fake
// Vantle, and the result reaching the desktop's notification service (a stand-in on the test's
// own session bus) and the log, which holds no credential.
#include <gtest/gtest.h>

#include "agent/loop.hpp"
#include "host.hpp"
#include "install_world.hpp"
#include "log.hpp"
#include "native.hpp"
#include "notification_service.hpp"
#include "program_fixture.hpp"
#include "run.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;

class HostEndToEnd : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    if (HasFatalFailure()) return;
    if (!real_keyring()) std::printf("no keyring daemon here: the secrets stay in memory\n");
  }

  // The program's states and assembly on a headless application.
  void assemble() {
    ASSERT_NO_FATAL_FAILURE(start_app("app.quorvel.hoste2e"));
    ASSERT_NO_FATAL_FAILURE(assemble_core());
    session_ = world_.store_session(*native_->core->secrets);
    world_.store_paired_vantle(root_ / "data", *native_->core->secrets);
    world_.route_all(e2e::job_items({e2e::job_json(e2e::kJobId, "queued")}));
  }

  void pass() { testing::run_sync(agent::agent_pass(native_->agent)); }

  void expect_no_credential_in_log() {
    const std::string log = log_text();
    for (const std::string& secret :
         {session_.access_token, session_.refresh_token, std::string(testing::kFakeVantleToken)}) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(log.find(secret), std::string::npos) << "a credential reached the log: " << secret;
    }
  }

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
