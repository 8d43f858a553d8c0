/*
 * Drives the agent: an endless loop of passes, each a fixed chain of steps that feed one another.
 * A pass checks the session, refreshes the desktop record, reads the job list, settles leftovers,
 * syncs the due Vantles and claims queued jobs, all under the pass lock. The steps share
 * AgentState, which they touch in short locked sections between waits, so a value read before a
 * wait may be out of date after it. A step that fails with an error value is logged where it
 * happens; one that throws ends its pass, and the loop waits for the next.
 */
#include "agent/loop.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "agent/asks.hpp"
#include "agent/claims.hpp"
#include "agent/leftovers.hpp"
#include "agent/vantle_sync.hpp"
#include "cloud/realtime.hpp"
#include "cloud/session.hpp"
#include "runtime/runtime.hpp"
#include "vantle/probe_known.hpp"

namespace quorvel::agent {

namespace {

using Jobs = std::vector<cloud::VantleJob>;
using PairedTable = std::map<std::string, std::pair<std::string, std::optional<std::string>>>;

boost::asio::awaitable<std::vector<vantle::KnownVantleView>> paired_vantles(const Agent& agent) {
  auto views = co_await vantle::probe_known_vantles(agent.core->vantle, vantle::ProbeMode::quick);
  std::erase_if(views, [](const vantle::KnownVantleView& v) { return !v.paired; });
  co_return views;
}

// The state lock is held for the due test only, not for the call to the cloud. A failed send does
// not end the pass by itself; agent_pass goes on as long as a desktop id is known.
boost::asio::awaitable<void> heartbeat_step(AgentPtr agent) {
  const bool due = agent->state.with(
      [&](AgentState& s) { return heartbeat_due(s, *agent->host, agent->timings, Clock::now()); });
  if (!due) co_return;
  auto sent = co_await register_desktop(agent);
  if (!sent)
    agent->log(fmt::format("heartbeat not sent: {}", cloud::fmt_cloud_error(sent.error())));
}

// The jobs fetch is skipped only while the last read is fresh and nothing is left to settle.
boost::asio::awaitable<std::optional<Jobs>> first_fetch(AgentPtr agent, bool& leftovers_pending) {
  const Clock::time_point now = Clock::now();
  // leftovers_pending is set even when the fetch is skipped. While it is true the fetch is not
  // skipped, however fresh the last read is, because settling needs a list.
  const bool skip = agent->state.with([&](AgentState& s) {
    leftovers_pending = !s.leftovers_settled;
    return s.jobs_fetched_at && now - *s.jobs_fetched_at < agent->timings.jobs_fetch_every &&
           s.leftovers_settled;
  });
  if (skip) co_return std::nullopt;
  co_return co_await fetch_jobs_step(agent);
}

// Drops the schedules of Vantles that are no longer paired, and then their part of the
// update-watch file.
boost::asio::awaitable<void> forget_unpaired(AgentPtr agent,
                                             const std::vector<vantle::KnownVantleView>& paired) {
  std::set<std::string> kept;
  for (const auto& view : paired) kept.insert(view.known.fingerprint);
  const bool dropped = agent->state.with([&](AgentState& s) {
    return std::erase_if(s.vantle_sync,
                         [&](const auto& entry) { return !kept.contains(entry.first); }) > 0;
  });
  // The file is pruned after the state lock is released, and only when an entry was really
  // dropped, so an ordinary pass does not touch it.
  if (dropped) co_await prune_watch_file(agent, std::move(kept));
}

boost::asio::awaitable<bool> sync_due_vantles(AgentPtr agent,
                                              const std::vector<vantle::KnownVantleView>& paired,
                                              std::string user_id) {
  bool queued = false;
  for (const auto& view : paired) {
    const std::string& fingerprint = view.known.fingerprint;
    // Asked anew for each Vantle, since the syncs before it take time and a job may have made this
    // one busy meanwhile. A Vantle without a schedule entry is due at once.
    const bool skip = agent->state.with([&](AgentState& s) {
      if (s.busy_vantles.contains(fingerprint)) return true;
      auto it = s.vantle_sync.find(fingerprint);
      return it != s.vantle_sync.end() && it->second.next_sync > Clock::now();
    });
    if (skip) continue;
    // "|=" does not short-circuit, so the remaining Vantles are still synced after one has
    // answered true.
    queued |= co_await sync_paired_vantle(agent, fingerprint, view.known.name, user_id);
  }
  co_return queued;
}

// Jobs name a Vantle by its cloud id while a claim needs the fingerprint, so the table maps one to
// the other; a paired Vantle without a cloud id can't be matched. The chosen pointers point into
// `jobs`, which the caller must keep alive and unchanged until this ends.
boost::asio::awaitable<void> claim_queued(AgentPtr agent, const Jobs& jobs) {
  PairedTable table;
  const auto paired = co_await paired_vantles(*agent);
  for (const auto& view : paired) {
    if (view.known.vantleId)
      table[*view.known.vantleId] = {view.known.fingerprint, view.known.name};
  }
  std::vector<const cloud::VantleJob*> chosen = agent->state.with([&](AgentState& s) {
    std::vector<const cloud::VantleJob*> out;
    for (const auto& job : jobs) {
      if (job.status == "queued" && table.contains(job.vantleId) && claimable_here(s, job))
        out.push_back(&job);
    }
    return out;
  });
  // Job ids are ULIDs: the oldest first.
  std::stable_sort(
      chosen.begin(), chosen.end(),
      [](const cloud::VantleJob* a, const cloud::VantleJob* b) { return a->id < b->id; });
  // Claims run one after another, and a claim's result is dropped so that a refused one does not
  // hold back the jobs after it. The lookup can't miss: only jobs whose Vantle is in the table
  // were chosen.
  for (const cloud::VantleJob* job : chosen) {
    const auto& [fingerprint, name] = table.at(job->vantleId);
    (void)co_await claim_and_start_job(agent, job->id, fingerprint, name);
  }
}

}  // namespace

// The settings are compared with what was last sent, not with the last pass: a background switch
// turned off and on again between two passes sends nothing extra.
bool heartbeat_due(const AgentState& state, core::CoreHost& host, const AgentTimings& timings,
                   Clock::time_point now) {
  if (!state.last_heartbeat) return true;
  const SentHeartbeat& last = *state.last_heartbeat;
  if (now - last.sent_at >= timings.heartbeat_every) return true;
  if (host.background_enabled() != last.background) return true;
  return host.last_update_failure() != last.update_failure;
}

boost::asio::awaitable<std::optional<Jobs>> fetch_jobs_step(AgentPtr agent) {
  // Counted before the request goes out. If the count is 5 here and 6 once the list arrives, the
  // list is still returned, but jobs_fetched_at keeps its earlier value, so this read does not
  // count as fresh.
  const std::uint64_t pokes = agent->state.with([](AgentState& s) { return s.poke_count; });
  auto jobs = co_await fetch_vantle_jobs(agent->core->cloud, std::nullopt, true);
  if (!jobs) {
    agent->log(fmt::format("queue not read: {}", cloud::fmt_cloud_error(jobs.error())));
    co_return std::nullopt;
  }
  agent->state.with([&](AgentState& s) {
    // A poke during the read asks for a newer list than this one.
    if (s.poke_count == pokes) s.jobs_fetched_at = Clock::now();
  });
  co_return std::move(*jobs);
}

boost::asio::awaitable<void> agent_pass(AgentPtr agent) {
  // Held until the coroutine ends, on every early return as well, so two passes can't interleave.
  auto pass = co_await agent->pass_lock.lock();

  auto user = co_await cloud::session_user_id(agent->core->cloud);
  // A session that can't be read is handled like no user at all: the agent's state is reset and
  // nothing else runs.
  if (!user || !*user) {
    agent->reset_agent_state();
    co_return;
  }

  co_await heartbeat_step(agent);
  if (!agent->state.with([](AgentState& s) { return s.desktop_id.has_value(); })) co_return;

  // While the realtime channel is down, the asks are polled once a pass.
  if (!agent->realtime->live.load()) {
    start_rings_task(agent);
    agent->rings->wake.notify();
  }

  bool leftovers_pending = false;
  std::optional<Jobs> jobs = co_await first_fetch(agent, leftovers_pending);
  // When the fetch failed there is nothing to settle from; the flag stays unset, so the next pass
  // fetches again.
  if (leftovers_pending && jobs) co_await settle_leftovers(agent, *jobs);

  auto paired = co_await paired_vantles(*agent);
  co_await forget_unpaired(agent, paired);
  // A sync that queued something makes the first list out of date. If this second read fails,
  // `jobs` becomes empty and nothing is claimed in this pass, not even from the first list.
  if (co_await sync_due_vantles(agent, paired, **user)) jobs = co_await fetch_jobs_step(agent);

  if (jobs) co_await claim_queued(agent, *jobs);
}

void start_realtime_task(const AgentPtr& agent) {
  // The exchange reads and sets in one step, so of two callers at the same time only one starts
  // the task.
  if (agent->realtime_started.exchange(true)) return;
  // The log callback holds the host by itself and the agent is passed as a weak pointer, so
  // neither argument keeps the agent alive.
  std::shared_ptr<core::CoreHost> host = agent->host;
  platform::spawn(platform::runtime_executor(),
                  cloud::realtime_task(
                      agent->agent_version, agent->timings.realtime_backoff_base,
                      agent->core->cloud, [host](std::string_view line) { host->agent_log(line); },
                      agent->realtime, std::weak_ptr<Agent>(agent), agent->realtime_timings),
                  "realtime");
}

namespace {

// One step of the loop, such as a pass. A fault that escapes it is logged and the loop goes on
// (a pass's lock is released as the pass unwinds); a cancelled loop still ends.
boost::asio::awaitable<void> guarded(AgentPtr agent, boost::asio::awaitable<void> step,
                                     std::string_view what) {
  // C++ does not allow co_await inside a catch block, so the fault is carried out of it before the
  // cancellation state is asked for.
  std::exception_ptr fault;
  try {
    co_await std::move(step);
  } catch (...) {
    fault = std::current_exception();
  }
  if (!fault) co_return;
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  // A cancelled loop gets the fault back whatever its type; swallowing it here would keep the loop
  // running after its cancellation.
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(fault);
  agent->log(fmt::format("{} failed: {}", what, platform::exception_text(fault)));
}

}  // namespace

boost::asio::awaitable<void> agent_loop(AgentPtr agent) {
  start_rings_task(agent);
  start_realtime_task(agent);
  co_await guarded(agent, clear_artifact_leftovers(agent), "clearing the artifact cache");
  for (;;) {
    // The pass's body starts only when guarded awaits it, so whatever it throws arises inside the
    // try block.
    co_await guarded(agent, agent_pass(agent), "agent pass");
    (void)co_await agent->wake.wait_for(agent->timings.tick);
  }
}

void spawn_agent_loop(AgentPtr agent) {
  platform::spawn(platform::runtime_executor(), agent_loop(std::move(agent)), "agent");
}

}  // namespace quorvel::agent
