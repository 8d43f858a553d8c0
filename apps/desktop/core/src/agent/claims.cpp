#include "agent/claims.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "agent/job_task.hpp"
#include "cloud/desktop.hpp"
#include "cloud/record_read.hpp"
#include "cloud/session.hpp"
#include "vantle/probe_known.hpp"

namespace quorvel::agent {

namespace json = platform::json;
using cloud::CloudError;
using core::CoreError;

boost::asio::awaitable<std::expected<std::string, CloudError>> register_desktop(AgentPtr agent) {
  const bool background = agent->host->background_enabled();
  const std::optional<core::UpdateFailure> failure = agent->host->last_update_failure();
  const std::uint64_t resets = agent->state.with([](AgentState& s) { return s.reset_count; });

  cloud::DesktopRecord record;
  record.name = agent->host_name;
  record.version = agent->agent_version;
  record.background = background;
  record.updateFailure = failure;
  auto answer = co_await cloud::put_desktop_record(agent->core->cloud, std::move(record));
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  agent->state.with([&](AgentState& s) {
    // A sign-out while the record was on its way: the answer belongs to the old session.
    if (s.reset_count != resets) return;
    s.last_heartbeat = SentHeartbeat{Clock::now(), background, failure};
    s.desktop_id = answer->id;
  });
  co_return std::move(answer->id);
}

boost::asio::awaitable<std::expected<std::string, CoreError>> desktop_id(AgentPtr agent) {
  auto cached = agent->state.with([](AgentState& s) { return s.desktop_id; });
  if (cached) co_return std::move(*cached);
  auto id = co_await register_desktop(std::move(agent));
  if (!id) co_return std::unexpected(cloud::error_code_of(id.error()));
  co_return std::move(*id);
}

std::string vantle_jobs_path(const std::optional<std::string>& vantle_id, bool active) {
  std::string query;
  if (vantle_id) query = "vantle=" + cloud::percent_encode(*vantle_id);
  if (active) query += query.empty() ? "active=1" : "&active=1";
  return query.empty() ? std::string("v1/me/vantle-jobs") : "v1/me/vantle-jobs?" + query;
}

json::Result<std::vector<cloud::VantleJob>> decode_vantle_job_items(std::string_view text) {
  return cloud::decode_object<std::vector<cloud::VantleJob>>(
      text, [](const json::StrictObject& o) -> json::Result<std::vector<cloud::VantleJob>> {
        READ_OR_FAIL(items, o.required_array("items"));
        return items.map_objects(&cloud::read_vantle_job);
      });
}

boost::asio::awaitable<std::expected<std::vector<cloud::VantleJob>, CloudError>> fetch_vantle_jobs(
    std::shared_ptr<cloud::CloudClient> client, std::optional<std::string> vantle_id, bool active) {
  co_return co_await cloud::authorised_call<std::vector<cloud::VantleJob>>(
      std::move(client), "GET", vantle_jobs_path(vantle_id, active), std::nullopt,
      &decode_vantle_job_items);
}

namespace {

void release_vantle(Agent& agent, const std::string& fingerprint) {
  agent.state.with([&](AgentState& s) { s.busy_vantles.erase(fingerprint); });
}

CoreError claim_failed(Agent& agent, const std::string& job_id, const std::string& fingerprint,
                       const CloudError& error) {
  release_vantle(agent, fingerprint);
  if (const auto* api = error.as_api()) {
    if (api->status == 403 && api->code == "vantle_not_reached") {
      // The cloud cannot see the Vantle yet: the next pass syncs it, and the job stays open.
      agent.hold_vantle_until(fingerprint, Clock::now(), 0);
    } else if (api->status == 403 || api->status == 404 || api->status == 409) {
      agent.state.with([&](AgentState& s) { s.refused_jobs.insert(job_id); });
    }
  }
  agent.log(fmt::format("job {} not claimed: {}", job_id, cloud::fmt_cloud_error(error)));
  return cloud::error_code_of(error);
}

// A job being claimed counts as running here from the moment the claim is sent, so that a cancel
// pressed meanwhile reaches it rather than the cloud. Unless kept for the install, the job is
// dropped from the running-jobs table again at the end, and one cancelled meanwhile is never
// claimed here again.
class ClaimInFlight {
 public:
  ClaimInFlight(AgentPtr agent, std::string job_id)
      : agent_(std::move(agent)), job_id_(std::move(job_id)) {
    agent_->core->running_jobs.with([&](core::RunningJobs& jobs) { jobs[job_id_] = handle_; });
  }
  ~ClaimInFlight() {
    if (!handle_) return;
    unregister_running_job(*agent_, job_id_, handle_);
    if (handle_->state() == CancelState::cancel_requested)
      agent_->state.with([&](AgentState& s) { s.refused_jobs.insert(job_id_); });
  }
  ClaimInFlight(const ClaimInFlight&) = delete;
  ClaimInFlight& operator=(const ClaimInFlight&) = delete;

  // The handle for the install task, which keeps it registered from here on.
  std::shared_ptr<JobHandle> keep() { return std::move(handle_); }

 private:
  AgentPtr agent_;
  std::string job_id_;
  std::shared_ptr<JobHandle> handle_ = std::make_shared<JobHandle>();
};

// The cloud handed over something other than what was claimed: installing it would put a build
// on a Vantle nobody chose, so the job goes no further here.
CoreError claim_mismatch(Agent& agent, const std::string& job_id, const std::string& fingerprint,
                         const cloud::VantleJobClaim& claim) {
  agent.state.with([&](AgentState& s) {
    s.busy_vantles.erase(fingerprint);
    s.refused_jobs.insert(job_id);
    s.install_options.erase(job_id);
    s.install_options.erase(claim.job.id);
  });
  const bool other_job = claim.job.id != job_id;
  agent.log(fmt::format("job {}: not installed — the cloud handed it over for {}", job_id,
                        other_job ? "another job" : "another Vantle"));
  return core::coded_error(
      "error", other_job
                   ? "The cloud answered the claim with another job, so nothing was installed."
                   : "The cloud handed this job over for another Vantle, so nothing was "
                     "installed.");
}

// With the Vantle marked busy: the claim, and the install task started after a successful one.
boost::asio::awaitable<std::expected<bool, CoreError>> claim_and_spawn(
    AgentPtr agent, std::string job_id, std::string fingerprint,
    std::optional<std::string> vantle_name) {
  ClaimInFlight in_flight(agent, job_id);
  auto claim = co_await cloud::claim_job(agent->core->cloud, job_id);
  if (!claim) co_return std::unexpected(claim_failed(*agent, job_id, fingerprint, claim.error()));
  if (claim->job.id != job_id || claim->vantleFingerprint != fingerprint)
    co_return std::unexpected(claim_mismatch(*agent, job_id, fingerprint, *claim));

  const InstallOptions options = agent->state.with([&](AgentState& s) {
    s.claimed_jobs.insert(claim->job.id);
    InstallOptions taken;
    if (auto it = s.install_options.find(claim->job.id); it != s.install_options.end()) {
      taken = it->second;
      s.install_options.erase(it);
    }
    return taken;
  });
  agent->log(fmt::format("job {}: installing {} {} on {}{}", job_id, claim->app.name,
                         claim->build.versionName, display_name(vantle_name),
                         options.removeFirst ? ", removing it first" : ""));
  spawn_install_task(InstallTaskStart{std::move(*claim), job_id, fingerprint,
                                      std::move(vantle_name), agent, options.removeFirst,
                                      options.switching, in_flight.keep()});
  co_return true;
}

}  // namespace

boost::asio::awaitable<std::expected<bool, CoreError>> claim_and_start_job(
    AgentPtr agent, std::string job_id, std::string fingerprint,
    std::optional<std::string> vantle_name) {
  const bool free =
      agent->state.with([&](AgentState& s) { return s.busy_vantles.insert(fingerprint).second; });
  if (!free) co_return false;
  try {
    co_return co_await claim_and_spawn(agent, job_id, fingerprint, std::move(vantle_name));
  } catch (...) {
    // No task took the job over: the Vantle and the claim are given back, or the agent would
    // never sync this Vantle or claim for it again.
    release_job(*agent, fingerprint, job_id);
    throw;
  }
}

boost::asio::awaitable<std::expected<std::optional<cloud::VantleJob>, CoreError>> start_queued_job(
    AgentPtr agent, cloud::VantleJob job) {
  auto views = co_await vantle::probe_known_vantles(agent->core->vantle, vantle::ProbeMode::quick);
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> paired;
  for (auto& view : views) {
    if (!view.paired || !view.known.vantleId) continue;
    paired[*view.known.vantleId] = {view.known.fingerprint, view.known.name};
  }
  auto found = paired.find(job.vantleId);
  if (found == paired.end())
    co_return std::unexpected(core::coded_error("not_paired", "Pair this Vantle first."));

  auto claimed =
      co_await claim_and_start_job(agent, job.id, found->second.first, found->second.second);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  if (!*claimed) {
    agent->poke_sync_loops();
    co_return std::nullopt;
  }
  cloud::VantleJob copy = clone_install_job(job);
  copy.status = "claimed";
  co_return std::optional<cloud::VantleJob>(std::move(copy));
}

}  // namespace quorvel::agent
