// The agent under concurrent use, for the thread sanitizer: the loop running passes (claims and
// installs included) while other threads poke it without pause and the user signs out and in
// again, over and over. Afterwards the state must be whole and the loop must still answer.
#include <atomic>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "agent/claims.hpp"
#include "agent/loop.hpp"
#include "agent_support.hpp"
#include "cloud/session.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::agent_test {
namespace {

using testing::ScriptedAnswer;

// What a sign-out does to the core and the agent: the session ended under the session lock,
// then the agent reset.
boost::asio::awaitable<void> sign_out(core::CorePtr core, agent::AgentPtr agent) {
  {
    auto session = co_await core->cloud->session().lock();
    co_await cloud::clear_session(*session, core->secrets);
  }
  agent->reset_agent_state();
}

// What a completed sign-in does: the new session kept under the session lock, then a poke.
boost::asio::awaitable<void> sign_in(core::CorePtr core, agent::AgentPtr agent,
                                     testing::IssuedSession issued) {
  // Built apart: g++ 12 destroys a braced temporary inside a co_await expression twice.
  cloud::TokenPair pair{issued.access_token,       issued.access_expires_at, issued.refresh_token,
                        issued.refresh_expires_at, issued.session_id,        {issued.user_id}};
  {
    auto session = co_await core->cloud->session().lock();
    co_await cloud::store_session(*session, core->secrets, std::move(pair));
  }
  agent->poke_sync_loops();
}

TEST(Storm, PassesPokesAndSignOutsTogether) {
  auto config = short_agent_config();
  config.timings.tick = 20ms;
  World w(config);
  w.sign_in();
  w.know_device();
  w.route_cloud(R"({"items":[{"id":"01HJOB","vantleId":"01HVANTLE","appId":"app-1",)"
                R"("status":"queued"}]})");
  w.serve_install();
  w.cloud.route_authorised("POST", "/v1/desktop/vantle-jobs/01HJOB/claim",
                           ScriptedAnswer::json(200, w.claim_json()));

  auto strand = boost::asio::make_strand(platform::runtime_executor());
  boost::asio::cancellation_signal stop;
  auto loop = boost::asio::co_spawn(
      strand, agent::agent_loop(w.agent),
      boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));

  std::atomic<bool> running{true};
  std::vector<std::thread> pokers;
  for (int i = 0; i < 4; ++i) {
    pokers.emplace_back([&] {
      while (running.load()) {
        w.agent->poke_sync_loops();
        (void)w.agent->state.with([](agent::AgentState& s) { return s.desktop_id; });
        std::this_thread::yield();
      }
    });
  }
  std::thread asker([&] {
    while (running.load()) (void)run_sync(agent::desktop_id(w.agent));
  });

  for (int round = 0; round < 15; ++round) {
    std::this_thread::sleep_for(30ms);
    run_sync(sign_out(w.core, w.agent));
    std::this_thread::sleep_for(10ms);
    const auto now = cloud::unix_now_ms();
    run_sync(sign_in(w.core, w.agent,
                     w.cloud.issue_session("user-1", now + 3'600'000, now + 86'400'000)));
  }
  running = false;
  for (auto& t : pokers) t.join();
  asker.join();

  // Still answering: signed in, a pass registers the desktop again and reads the list.
  const auto reads = w.cloud.count("GET", "/v1/me/vantle-jobs");
  w.agent->poke_sync_loops();
  for (int i = 0; i < 500 && w.cloud.count("GET", "/v1/me/vantle-jobs") == reads; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GT(w.cloud.count("GET", "/v1/me/vantle-jobs"), reads);

  boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(loop.wait_for(20s), std::future_status::ready);
  // An install that was running ends on its own and releases its Vantle.
  for (int i = 0; i < 1000 && !w.state().busy_vantles.empty(); ++i)
    std::this_thread::sleep_for(10ms);
  // The storm did reach claims and installs, not only resets.
  EXPECT_GE(w.cloud.count("POST", "/v1/desktop/vantle-jobs/01HJOB/claim"), 1u);
  EXPECT_GE(w.host->count("install_result:"), 1);
  std::cout << "claims " << w.cloud.count("POST", "/v1/desktop/vantle-jobs/01HJOB/claim")
            << ", installs ended " << w.host->count("install_result:") << "\n";
  const auto s = w.state();
  EXPECT_TRUE(s.busy_vantles.empty());
  EXPECT_TRUE(s.claimed_jobs.empty());
  EXPECT_TRUE(w.core->running_jobs.with([](core::RunningJobs& jobs) { return jobs.empty(); }));
}

}  // namespace
}  // namespace quorvel::agent_test
