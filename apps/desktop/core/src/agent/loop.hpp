// The agent loop: from start-up to exit, one pass after another, each at most a tick apart and
// at once after a poke. A pass keeps the desktop record fresh, reads the cloud's job list,
// settles an earlier run's leftovers, syncs the paired Vantles that are due and claims what the
// cloud queued for them.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/state.hpp"
#include "cloud/jobs.hpp"

namespace quorvel::agent {

// The agent's task body: starts the ask task and the realtime task once, clears what earlier runs
// left in the artifact cache, then runs passes until the process ends (or the coroutine is
// cancelled). A pass that throws is logged and the next one runs.
boost::asio::awaitable<void> agent_loop(AgentPtr agent);

// Starts agent_loop on the runtime; nobody waits for it.
void spawn_agent_loop(AgentPtr agent);

// One pass, under the pass lock.
boost::asio::awaitable<void> agent_pass(AgentPtr agent);

// The active jobs of the account; on success the time of the read is kept (unless a poke came
// meanwhile), on failure the reason is logged and none is answered.
boost::asio::awaitable<std::optional<std::vector<cloud::VantleJob>>> fetch_jobs_step(
    AgentPtr agent);

// With the state lock held: the desktop record is due (never sent, a minute old, or the
// background setting or the last update failure changed since).
bool heartbeat_due(const AgentState& state, core::CoreHost& host, const AgentTimings& timings,
                   Clock::time_point now);

// Starts the realtime task unless it was started before.
void start_realtime_task(const AgentPtr& agent);

}  // namespace quorvel::agent
