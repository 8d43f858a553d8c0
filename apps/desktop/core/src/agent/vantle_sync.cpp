/*
 * Syncs one fingerprint and records when its next sync is due. Success sets the failure count to 0
 * and takes the interval from the answer's autoUpdate; failure raises the count, from which the
 * backoff is worked out. Either way the state is set first, and the host is told of changes after
 * it.
 */
#include "agent/vantle_sync.hpp"

#include <limits>

#include <fmt/format.h>

#include "cloud/sync.hpp"
#include "core_error.hpp"

namespace quorvel::agent {

namespace {

// A fingerprint without an entry counts as having no failures yet.
std::uint32_t failures_so_far(Agent& agent, const std::string& fingerprint) {
  return agent.state.with([&](AgentState& s) -> std::uint32_t {
    auto it = s.vantle_sync.find(fingerprint);
    return it == s.vantle_sync.end() ? 0 : it->second.failures;
  });
}

}  // namespace

boost::asio::awaitable<bool> sync_paired_vantle(AgentPtr agent, std::string fingerprint,
                                                std::optional<std::string> name) {
  const std::string shown = display_name(name);
  auto synced = co_await cloud::read_vantle_apps(agent->core->link, fingerprint);
  if (synced) {
    const bool automatic = synced->response.vantle.autoUpdate;
    const Duration every = automatic ? agent->timings.sync_every_auto : agent->timings.sync_every;
    const bool changed = agent->set_vantle_sync_state(fingerprint, Clock::now() + every, 0, true);
    agent->log(fmt::format("synced {}: {} of your games on it, {} update(s) due", shown,
                           synced->apps.size(), synced->response.due.size()));
    agent->host->vantle_apps_changed(synced->vantleId);
    if (changed) agent->host->vantles_changed();
    co_return false;
  }

  const std::uint32_t before = failures_so_far(*agent, fingerprint);
  // The count stops at the largest 32-bit value; wrapping to 0 would make a long run of failures
  // look like a fresh success.
  const std::uint32_t failures =
      before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  const Clock::time_point next =
      Clock::now() +
      sync_backoff(agent->timings.sync_backoff_base, agent->timings.sync_backoff_cap, failures);
  const std::string& code = synced.error().code;
  bool changed = false;
  // These two codes pass false as the last argument, where success passes true, and may lead to
  // vantles_changed. Other failures hand on just the next time and the count, and changed stays
  // false.
  if (code == "vantle_unreachable" || code == "vantle_unauthorized") {
    changed = agent->set_vantle_sync_state(fingerprint, next, failures, false);
  } else {
    agent->hold_vantle_until(fingerprint, next, failures);
  }
  agent->log(fmt::format("{} not synced: {}", shown, core::fmt_vantle_said(synced.error())));
  if (changed) agent->host->vantles_changed();
  co_return false;
}

}  // namespace quorvel::agent
