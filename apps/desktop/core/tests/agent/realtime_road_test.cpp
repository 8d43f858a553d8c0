// The realtime road end to end: the agent loop starts the realtime task, which joins the
// account's channel on a real Pusher-protocol server (soketi on 127.0.0.1); an event on that
// channel wakes the loop long before its tick, and the job the cloud queued meanwhile is claimed.
#include <chrono>
#include <future>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "agent/loop.hpp"
#include "agent_support.hpp"
#include "runtime/runtime.hpp"
#include "soketi_server.hpp"

namespace quorvel::agent_test {
namespace {

using testing::ScriptedAnswer;
namespace rt = quorvel::testing;

TEST(RealtimeRoad, AnEventOnTheAccountChannelGetsTheQueuedJobClaimed) {
  if (auto why = rt::SoketiServer::unavailable()) GTEST_SKIP() << "soketi skipped: " << *why;
  rt::SoketiApp app;
  rt::SoketiServer soketi(app);
  ASSERT_TRUE(soketi.start()) << soketi.log();

  auto config = short_agent_config();
  config.timings.tick = std::chrono::hours(1);
  config.realtime_timings.connect_limit = 10s;
  config.realtime_timings.established_limit = 10s;
  config.realtime_timings.confirm_limit = 10s;
  config.realtime_timings.close_limit = 1s;
  config.realtime_timings.long_wait = 60s;
  World w(config);
  w.sign_in();
  w.know_device();
  w.route_cloud();
  w.cloud.route_authorised(
      "GET", "/v1/me/library",
      ScriptedAnswer::json(
          200, fmt::format(R"({{"teams":[],"realtime":{{"key":"{}","wsUrl":"{}"}}}})", app.key,
                           soketi.ws_url())));
  w.cloud.route("POST", "/v1/me/realtime/auth",
                rt::pusher_auth_route(w.cloud, app.key, app.secret));

  auto strand = boost::asio::make_strand(platform::runtime_executor());
  boost::asio::cancellation_signal stop;
  auto done = boost::asio::co_spawn(
      strand, agent::agent_loop(w.agent),
      boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));

  ASSERT_TRUE(w.host->wait_for("log:realtime: listening for news of this account")) << soketi.log();
  EXPECT_TRUE(w.agent->realtime->live.load());
  // The confirmation pokes; let that pass end and the poke spacing run out.
  std::this_thread::sleep_for(1s);
  const auto reads = w.cloud.count("GET", "/v1/me/vantle-jobs");
  ASSERT_GE(reads, 1u);

  w.cloud.route_authorised(
      "GET", "/v1/me/vantle-jobs",
      ScriptedAnswer::json(200, R"({"items":[{"id":"01HRT","vantleId":"01HVANTLE","appId":"app-1",)"
                                R"("status":"queued"}]})"));
  w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HRT/claim",
                           testing::cloud_error(409, "conflict", "Taken."));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(soketi.trigger("private-user-user-1", "job.updated")) << soketi.log();
  ASSERT_TRUE(w.host->wait_for("log:job 01HRT not claimed", 1, 10s));
  const auto took = std::chrono::steady_clock::now() - sent;
  std::cout << "event to claim: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_EQ(w.cloud.count("POST", "/v1/desktop/vantle-jobs/01HRT/claim"), 1u);

  boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  if (HasFailure()) std::cerr << "soketi's log:\n" << soketi.log();
}

}  // namespace
}  // namespace quorvel::agent_test
