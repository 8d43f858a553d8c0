/*
 * Holds the operations that change the agent's shared state and the rule for spacing failed syncs.
 * Each change is made inside one hold of the state lock, and tasks are notified only after it is
 * released. A poke or a reset also raises a counter, by which work begun earlier can tell that its
 * result is out of date. A Vantle's schedule is replaced whole, with its reachability either
 * carried over or compared.
 */
#include "agent/state.hpp"

#include <algorithm>
#include <limits>

namespace quorvel::agent {

bool claimable_here(const AgentState& state, const cloud::VantleJob& job) {
  return !state.refused_jobs.contains(job.id) && !state.claimed_jobs.contains(job.id);
}

// Members are initialised in the order the class declares them. watch_file stands before core
// there, so core_ is still readable when the path is built; declaring core first would leave a
// moved-from pointer here.
Agent::Agent(core::CorePtr core_, std::shared_ptr<core::CoreHost> host_, AgentConfig config)
    : agent_version(std::move(config.version)),
      host_name(std::move(config.host_name)),
      watch_file(core_->data_folder / "update-watch.json"),
      timings(config.timings),
      realtime_timings(config.realtime_timings),
      core(std::move(core_)),
      host(std::move(host_)),
      realtime(std::make_shared<cloud::RealtimeSignals>()) {}

std::shared_ptr<Agent> Agent::create(core::CorePtr core, std::shared_ptr<core::CoreHost> host,
                                     AgentConfig config) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<Agent>(new Agent(std::move(core), std::move(host), std::move(config)));
}

void Agent::poke_sync_loops() {
  state.with([](AgentState& s) {
    s.jobs_fetched_at.reset();
    ++s.poke_count;
  });
  // Woken only after the lock is released, so a woken task never finds it held by its waker.
  wake.notify();
  asks_wake.notify();
  realtime->poke.notify();
}

void Agent::reset_agent_state() {
  state.with([](AgentState& s) {
    s.desktop_id.reset();
    s.last_heartbeat.reset();
    s.leftovers_settled = false;
    s.install_options.clear();
    ++s.reset_count;
  });
  // Sent after the state is cleared, so the realtime task does not wake to the old desktop id.
  realtime->reset.notify();
}

void Agent::hold_vantle_until(const std::string& fingerprint, Clock::time_point next_sync,
                              std::uint32_t failures) {
  state.with([&](AgentState& s) {
    std::optional<bool> reachable;
    if (auto it = s.vantle_sync.find(fingerprint); it != s.vantle_sync.end())
      reachable = it->second.reachable;
    // A Vantle without an entry gets one with its reachability still absent, which
    // set_vantle_sync_state later reads as reachable.
    s.vantle_sync[fingerprint] = VantleSyncState{next_sync, failures, reachable};
  });
}

bool Agent::set_vantle_sync_state(const std::string& fingerprint, Clock::time_point next_sync,
                                  std::uint32_t failures, bool reachable) {
  return state.with([&](AgentState& s) {
    // A first sync that fails therefore counts as a change and returns true, while a first one
    // that succeeds returns false.
    bool before = true;
    if (auto it = s.vantle_sync.find(fingerprint); it != s.vantle_sync.end())
      before = it->second.reachable.value_or(true);
    s.vantle_sync[fingerprint] = VantleSyncState{next_sync, failures, reachable};
    return before != reachable;
  });
}

Duration sync_backoff(Duration base, Duration cap, std::uint32_t failures) {
  // Zero failures and one both give the plain base. With a base of 60 s and a cap of 900 s, the
  // fourth failure gives 60 * 8 = 480 s, and the fifth gives 960 s, cut to 900. An overflowing
  // product becomes the largest value, so the cap applies to it too.
  const unsigned doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 10);
  Duration::rep ticks = 0;
  if (__builtin_mul_overflow(base.count(), Duration::rep{1} << doublings, &ticks))
    ticks = std::numeric_limits<Duration::rep>::max();
  return std::min(Duration(ticks), cap);
}

std::string display_name(const std::optional<std::string>& name) {
  return name ? *name : std::string("a Vantle");
}

}  // namespace quorvel::agent
