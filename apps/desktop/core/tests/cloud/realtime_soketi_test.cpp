// The realtime task against a real Pusher-protocol server (soketi on 127.0.0.1), with events sent
// through the `pusher` server package and the private channel signed the way the cloud signs it,
// so that a protocol error cannot hide behind a matching error in a scripted peer.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "realtime_support.hpp"
#include "soketi_server.hpp"

namespace quorvel::cloud {
namespace {

using namespace std::chrono_literals;
using namespace realtime_test;
using quorvel::testing::SoketiApp;
using quorvel::testing::SoketiServer;

constexpr auto kSpacing = 1s;  // the 2 s poke spacing, shortened

RealtimeTimings soketi_timings() {
  RealtimeTimings t = short_timings();
  // Room for a Node server on a busy machine.
  t.connect_limit = 10s;
  t.established_limit = 10s;
  t.confirm_limit = 10s;
  t.close_limit = 1s;
  t.poke_spacing = kSpacing;
  return t;
}

class RealtimeSoketi : public RealtimeFixture {
 protected:
  void SetUp() override {
    if (auto why = SoketiServer::unavailable()) GTEST_SKIP() << "soketi tests skipped: " << *why;
    RealtimeFixture::SetUp();
    ASSERT_TRUE(soketi_.start()) << "soketi did not start:\n" << soketi_.log();
    sign_with(app_.secret);
    serve_library(soketi_.ws_url(), app_.key);
  }

  void TearDown() override {
    RealtimeFixture::TearDown();
    if (HasFailure()) std::cerr << "soketi's log:\n" << soketi_.log();
  }

  void sign_with(const std::string& secret) {
    cloud_.route("POST", "/v1/me/realtime/auth", pusher_auth_route(cloud_, app_.key, secret));
  }

  SoketiApp app_;
  SoketiServer soketi_{app_};
};

TEST_F(RealtimeSoketi, JoinsTheAccountChannelAndEventsPokeSpacedOut) {
  auto timings = soketi_timings();
  // Keep-alive questions every 300 ms of silence, which soketi must answer.
  timings.activity_floor = 300ms;
  timings.activity_ceiling = 300ms;
  timings.pong_limit = 1500ms;
  start(timings);
  ASSERT_TRUE(lines_->wait_for("realtime: listening for news of this account")) << lines_->all();
  ASSERT_TRUE(agent_->wait_pokes(1)) << "the confirmation pokes";
  EXPECT_TRUE(signals_->live.load());
  const auto auth = cloud_.requests_to("POST", "/v1/me/realtime/auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_NE(auth[0].body.find(R"(,"channelNames":["private-user-user-1"]})"), std::string::npos)
      << auth[0].body;

  // One event, once the confirmation's poke is a spacing old: one poke at once.
  std::this_thread::sleep_until(agent_->times()[0] + kSpacing + 100ms);
  ASSERT_TRUE(soketi_.trigger(kChannel, "job.updated")) << soketi_.log();
  ASSERT_TRUE(agent_->wait_pokes(2)) << lines_->all();

  // A burst: one poke at once and one more a spacing later, however many events came.
  std::this_thread::sleep_until(agent_->times()[1] + kSpacing + 100ms);
  const auto burst_start = std::chrono::steady_clock::now();
  ASSERT_TRUE(soketi_.trigger(kChannel, "job.updated", 5)) << soketi_.log();
  const auto burst_took = std::chrono::steady_clock::now() - burst_start;
  ASSERT_TRUE(agent_->wait_pokes(4)) << lines_->all();
  std::this_thread::sleep_for(kSpacing + 500ms);
  const auto times = agent_->times();
  // Only a burst well inside one spacing is sure to reach the task inside one.
  if (burst_took < kSpacing / 2) {
    EXPECT_EQ(times.size(), 4u) << "a burst within one spacing gives two pokes";
  }
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], kSpacing) << "pokes " << i - 1 << " and " << i;
  }

  // All along one connection, kept alive by soketi's answers to the keep-alive questions.
  EXPECT_TRUE(signals_->live.load());
  EXPECT_EQ(library_reads(), 1u);
  EXPECT_EQ(lines_->all(), "realtime: listening for news of this account\n");
}

TEST_F(RealtimeSoketi, AWrongSignatureIsALastingRefusal) {
  sign_with("not-the-app-secret");
  auto timings = soketi_timings();
  timings.long_wait = 60s;
  start(timings);
  ASSERT_TRUE(lines_->wait_for(
      "realtime: the service refused the subscription; trying again in ten minutes"))
      << lines_->all();
  EXPECT_FALSE(signals_->live.load());
  EXPECT_EQ(agent_->pokes(), 0);
  EXPECT_EQ(library_reads(), 1u);
}

TEST_F(RealtimeSoketi, AnUnknownAppKeyWaitsTenMinutesUntilAReset) {
  serve_library(soketi_.ws_url(), "not-the-app-key");
  auto timings = soketi_timings();
  timings.long_wait = 60s;
  start(timings);
  constexpr std::string_view kRefused =
      "realtime: the service refused (4001 App key not-the-app-key does not exist.); trying again "
      "in ten minutes";
  ASSERT_TRUE(lines_->wait_for(kRefused)) << lines_->all();
  EXPECT_EQ(cloud_.count("POST", "/v1/me/realtime/auth"), 0u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(library_reads(), 1u) << "the ten-minute wait is under way";

  signals_->reset.notify();
  ASSERT_TRUE(lines_->wait_count(kRefused, 2)) << "the reset ends the wait\n" << lines_->all();
  EXPECT_EQ(library_reads(), 2u);
  EXPECT_FALSE(signals_->live.load());
}

TEST_F(RealtimeSoketi, AResetEndsALiveConnectionAndJoinsAgain) {
  start(soketi_timings());
  ASSERT_TRUE(agent_->wait_pokes(1)) << lines_->all();
  ASSERT_TRUE(signals_->live.load());

  signals_->reset.notify();
  ASSERT_TRUE(agent_->wait_pokes(2)) << "the end of a live connection pokes";
  ASSERT_TRUE(lines_->wait_count("realtime: listening for news of this account", 2))
      << lines_->all();
  EXPECT_TRUE(agent_->wait_pokes(3));
  EXPECT_TRUE(signals_->live.load());
  EXPECT_EQ(library_reads(), 2u);
  EXPECT_EQ(lines_->count("again in"), 0) << "a Restart logs nothing\n" << lines_->all();

  // The new subscription hears the channel.
  std::this_thread::sleep_until(agent_->times()[2] + kSpacing + 100ms);
  ASSERT_TRUE(soketi_.trigger(kChannel, "job.updated")) << soketi_.log();
  EXPECT_TRUE(agent_->wait_pokes(4));
}

TEST_F(RealtimeSoketi, LosingTheServiceClearsLiveAndPokes) {
  start(soketi_timings());
  ASSERT_TRUE(agent_->wait_pokes(1)) << lines_->all();
  ASSERT_TRUE(signals_->live.load());

  soketi_.stop();
  ASSERT_TRUE(lines_->wait_for("realtime: the service closed the connection; connecting again in"))
      << lines_->all();
  EXPECT_TRUE(agent_->wait_pokes(2)) << "the end of a live connection pokes";
  EXPECT_FALSE(signals_->live.load());
  EXPECT_TRUE(lines_->wait_for("realtime: the service could not be reached ("))
      << "the next attempt finds nobody listening\n"
      << lines_->all();
}

}  // namespace
}  // namespace quorvel::cloud
