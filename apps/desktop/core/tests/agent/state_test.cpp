// The agent's state and wake-ups: the poke, the reset, the sync schedule, the claim filter, the
// back-off and the heartbeat rule.
#include <chrono>

#include <gtest/gtest.h>

#include "agent/loop.hpp"
#include "agent/state.hpp"
#include "agent_support.hpp"

namespace quorvel::agent_test {
namespace {

using agent::AgentState;
using agent::Clock;

TEST(AgentState, APokeForgetsTheJobListAndLeavesOneWakeUpEach) {
  World w;
  // Set first, so that the empty value after the pokes can only come from the pokes.
  w.agent->state.with([](AgentState& s) { s.jobs_fetched_at = Clock::now(); });
  for (int i = 0; i < 3; ++i) w.agent->poke_sync_loops();
  EXPECT_FALSE(w.state().jobs_fetched_at);
  // Three pokes while nobody waits collapse into one permit each.
  EXPECT_TRUE(w.agent->wake.try_wait());
  // The first try_wait took the single permit; a second one left over would cause a needless extra
  // pass.
  EXPECT_FALSE(w.agent->wake.try_wait());
  EXPECT_TRUE(w.agent->asks_wake.try_wait());
  EXPECT_FALSE(w.agent->asks_wake.try_wait());
  EXPECT_TRUE(w.agent->realtime->poke.try_wait());
  EXPECT_FALSE(w.agent->realtime->poke.try_wait());
  // A poke must not raise the realtime reset, which is a separate signal.
  EXPECT_FALSE(w.agent->realtime->reset.try_wait());
}

// Fills the parts of the state, then checks which survive. The desktop id, the heartbeat, the
// install options and the settled flag go; the sync schedule, the busy Vantles and the job and
// update sets stay.
TEST(AgentState, AResetForgetsTheSessionsPartsOnly) {
  World w;
  const auto later = Clock::now() + std::chrono::hours(1);
  w.agent->state.with([&](AgentState& s) {
    s.desktop_id = "desk-1";
    s.last_heartbeat = agent::SentHeartbeat{Clock::now(), true, std::nullopt};
    s.jobs_fetched_at = Clock::now();
    s.vantle_sync["fp"] = agent::VantleSyncState{later, 3, false};
    s.busy_vantles.insert("fp");
    s.claimed_jobs.insert("j1");
    s.refused_jobs.insert("j2");
    s.install_options["j3"] = agent::InstallOptions{true, false};
    s.queued_updates.insert({"fp", "b1"});
    s.waiting_updates.insert({"fp", "b2"});
    s.leftovers_settled = true;
  });
  w.agent->reset_agent_state();
  // A snapshot, so the checks below all look at the same moment.
  const AgentState s = w.state();
  EXPECT_FALSE(s.desktop_id);
  EXPECT_FALSE(s.last_heartbeat);
  EXPECT_FALSE(s.leftovers_settled);
  EXPECT_TRUE(s.install_options.empty());
  // Here a reset differs from a poke, which clears this time.
  EXPECT_TRUE(s.jobs_fetched_at);
  ASSERT_TRUE(s.vantle_sync.contains("fp"));
  EXPECT_EQ(s.vantle_sync.at("fp").next_sync, later);
  EXPECT_EQ(s.vantle_sync.at("fp").failures, 3u);
  EXPECT_EQ(s.busy_vantles.size(), 1u);
  EXPECT_EQ(s.claimed_jobs.size(), 1u);
  EXPECT_EQ(s.refused_jobs.size(), 1u);
  EXPECT_EQ(s.queued_updates.size(), 1u);
  EXPECT_EQ(s.waiting_updates.size(), 1u);
  // The reset reaches the realtime side through its own signal and leaves the main loop's wake-up
  // alone.
  EXPECT_TRUE(w.agent->realtime->reset.try_wait());
  EXPECT_FALSE(w.agent->wake.try_wait());
}

// The returned bool says whether reachability changed, not whether the schedule did. The arguments
// are the Vantle, the next sync, the failures and the reachability.
TEST(AgentState, ReachabilityChangesAsTheScheduleIsSet) {
  World w;
  const auto at = Clock::now();
  // No entry counts as reachable.
  EXPECT_FALSE(w.agent->set_vantle_sync_state("a", at, 0, true));
  // With no entry "b" counted as reachable, so going unreachable is a change. The next call raises
  // the failures from 1 to 2 but leaves it unreachable, hence false.
  EXPECT_TRUE(w.agent->set_vantle_sync_state("b", at, 1, false));
  EXPECT_FALSE(w.agent->set_vantle_sync_state("b", at, 2, false));
  EXPECT_TRUE(w.agent->set_vantle_sync_state("b", at, 0, true));

  // A hold keeps the last reachability; on a new entry it stays unknown (counted reachable).
  w.agent->hold_vantle_until("b", at, 4);
  // Gives "c" a known unreachable state, so that the hold after it has something other than the
  // default to keep.
  w.agent->set_vantle_sync_state("c", at, 1, false);
  w.agent->hold_vantle_until("c", at, 5);
  w.agent->hold_vantle_until("d", at, 0);
  const AgentState s = w.state();
  EXPECT_EQ(s.vantle_sync.at("b").reachable, true);
  EXPECT_EQ(s.vantle_sync.at("b").failures, 4u);
  EXPECT_EQ(s.vantle_sync.at("c").reachable, false);
  EXPECT_EQ(s.vantle_sync.at("d").reachable, std::nullopt);
  // The unknown state left by the hold counts as reachable, so learning that "d" is reachable is
  // no news.
  EXPECT_FALSE(w.agent->set_vantle_sync_state("d", at, 0, true));
}

TEST(AgentState, ClaimableOnlyWhenNeitherRefusedNorClaimed) {
  AgentState s;
  s.refused_jobs.insert("r");
  s.claimed_jobs.insert("c");
  cloud::VantleJob job;
  for (auto [id, claimable] : {std::pair{"r", false}, {"c", false}, {"new", true}}) {
    // Only the id is set, as the filter looks the job up by id in the two sets.
    job.id = id;
    EXPECT_EQ(agent::claimable_here(s, job), claimable) << id;
  }
}

TEST(AgentState, SyncBackOffDoublesUpToTheCap) {
  using std::chrono::seconds;
  // None and one failure both give the base of 60 s; each further one doubles it, to 120, 240 and
  // 480. Five would give 960, which the cap cuts to 900. The UINT32_MAX row makes sure that a huge
  // count neither overflows nor wraps back to a short delay.
  const seconds base(60), cap(900);
  const std::pair<std::uint32_t, seconds> cases[] = {
      {0, seconds(60)},  {1, seconds(60)},   {2, seconds(120)},
      {3, seconds(240)}, {4, seconds(480)},  {5, seconds(900)},
      {6, seconds(900)}, {11, seconds(900)}, {UINT32_MAX, seconds(900)},
  };
  for (auto [failures, delay] : cases)
    EXPECT_EQ(agent::sync_backoff(base, cap, failures), delay) << failures;
  // Doubling a huge base saturates instead of overflowing.
  EXPECT_EQ(agent::sync_backoff(agent::Duration::max() / 2, agent::Duration::max(), 4),
            agent::Duration::max());
}

TEST(AgentState, HeartbeatIsDueWhenOldOrWhenWhatItSaidChanged) {
  auto host = std::make_shared<RecordingHost>();
  agent::AgentTimings timings;
  // One fixed time is passed to each call, so the 59 and 60 second edges don't depend on how fast
  // the test runs.
  const auto now = Clock::now();
  AgentState s;
  // Nothing has been sent yet, which alone makes a heartbeat due.
  EXPECT_TRUE(agent::heartbeat_due(s, *host, timings, now));

  s.last_heartbeat = agent::SentHeartbeat{now - std::chrono::seconds(59), false, std::nullopt};
  EXPECT_FALSE(agent::heartbeat_due(s, *host, timings, now));
  // The limit is inclusive: at exactly 60 seconds, the default spacing, it is due.
  s.last_heartbeat->sent_at = now - std::chrono::seconds(60);
  EXPECT_TRUE(agent::heartbeat_due(s, *host, timings, now));

  // Fresh again, so from here on only a difference between the host and the last heartbeat can
  // make one due.
  s.last_heartbeat->sent_at = now;
  host->set_background(true);
  EXPECT_TRUE(agent::heartbeat_due(s, *host, timings, now));
  s.last_heartbeat->background = true;
  EXPECT_FALSE(agent::heartbeat_due(s, *host, timings, now));

  // The last heartbeat carried no failure, so a new one must be told at once. Both fields are
  // compared: another version or another first word is still due, and only an equal pair settles
  // it.
  host->set_failure(core::UpdateFailure{"download", "2.0.0"});
  EXPECT_TRUE(agent::heartbeat_due(s, *host, timings, now));
  s.last_heartbeat->update_failure = core::UpdateFailure{"download", "2.0.1"};
  EXPECT_TRUE(agent::heartbeat_due(s, *host, timings, now));
  s.last_heartbeat->update_failure = core::UpdateFailure{"other", "2.0.0"};
  EXPECT_TRUE(agent::heartbeat_due(s, *host, timings, now));
  s.last_heartbeat->update_failure = core::UpdateFailure{"download", "2.0.0"};
  EXPECT_FALSE(agent::heartbeat_due(s, *host, timings, now));
}

TEST(AgentState, TheAgentIsBuiltWithItsTimings) {
  // An AgentConfig left at its defaults, so these are the timings used when nothing overrides
  // them.
  World w(agent::AgentConfig{});
  const agent::AgentTimings& t = w.agent->timings;
  using std::chrono::seconds;
  EXPECT_EQ(t.tick, seconds(15));
  EXPECT_EQ(t.heartbeat_every, seconds(60));
  EXPECT_EQ(t.jobs_fetch_every, seconds(30));
  EXPECT_EQ(t.sync_every, seconds(600));
  EXPECT_EQ(t.sync_every_auto, seconds(60));
  EXPECT_EQ(t.sync_backoff_base, seconds(60));
  EXPECT_EQ(t.sync_backoff_cap, seconds(900));
  EXPECT_EQ(t.realtime_backoff_base, seconds(1));
  EXPECT_EQ(w.agent->watch_file, w.data() / "update-watch.json");
  // Building the agent starts neither the realtime nor the rings part; both flags are still false
  // before any loop runs.
  EXPECT_FALSE(w.agent->realtime_started.load());
  EXPECT_FALSE(w.agent->rings_started.load());
  EXPECT_FALSE(w.agent->realtime->live.load());
}

}  // namespace
}  // namespace quorvel::agent_test
