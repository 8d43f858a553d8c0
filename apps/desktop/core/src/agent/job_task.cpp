// g++ 12 reports coroutine frames as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/job_task.hpp"

#include <fmt/format.h>

#include "cloud/session.hpp"
#include "link/sync.hpp"
#include "runtime/guarded.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::agent {

namespace {

using JsonValue = platform::json::Value;
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The last event that went to the page; the final one becomes the notice's job.
using LatestEvent = platform::Guarded<std::optional<JobEvent>>;

ProgressCallback progress_callback(std::shared_ptr<core::CoreHost> host,
                                   std::shared_ptr<LatestEvent> latest) {
  return [host = std::move(host), latest = std::move(latest)](const JobEvent& event) {
    host->deliver_job_event(event);
    latest->with([&](std::optional<JobEvent>& slot) { slot = event; });
  };
}

}  // namespace

JsonValue job_event_payload(const JobEvent& event) {
  auto count = [](const std::optional<std::uint64_t>& n) {
    return n ? JsonValue(*n) : JsonValue(nullptr);
  };
  JsonValue out = JsonValue::object();
  out["job"] = cloud::vantle_job_json(event.job);
  out["step"] = job_step_word(event.step);
  out["bytesDone"] = count(event.bytesDone);
  out["bytesTotal"] = count(event.bytesTotal);
  out["removeFirst"] = remove_first_reason(event.removeFirst);
  return out;
}

cloud::VantleJob clone_install_job(const cloud::VantleJob& job) {
  return job;
}

JobEvent final_job_event(const cloud::VantleJob& claimed, const InstallOutcome& outcome,
                         std::int64_t finished_at_ms) {
  JobEvent event;
  event.job = clone_install_job(claimed);
  cloud::VantleJob& job = event.job;
  job.progress.reset();
  std::visit(Overloaded{
                 [&](const Installed& o) {
                   job.status = "installed";
                   job.vantleMessage = o.answer.message;
                   event.step = JobStep::done;
                 },
                 [&](const NeedsRemoval& o) {
                   job.status = "failed";
                   job.vantleMessage = o.vantleMessage;
                   event.step = JobStep::failed;
                   event.removeFirst = o.reason;
                 },
                 [&](const Failed& o) {
                   job.status = "failed";
                   job.vantleMessage =
                       o.failure.vantleMessage ? o.failure.vantleMessage : o.failure.message;
                   event.step = JobStep::failed;
                 },
                 [&](const Cancelled&) {
                   job.status = "cancelled";
                   event.step = JobStep::cancelled;
                 },
             },
             outcome);
  job.other["finishedAt"] = finished_at_ms;
  job.other["removeFirst"] = remove_first_reason(event.removeFirst);
  return event;
}

InstallNotice::Outcome notice_outcome(const InstallOutcome& outcome) {
  return std::visit(
      Overloaded{
          [](const Installed&) -> InstallNotice::Outcome { return InstallNotice::Installed{}; },
          [](const NeedsRemoval& o) -> InstallNotice::Outcome {
            return InstallNotice::NeedsRemoval{o.reason};
          },
          [](const Failed& o) -> InstallNotice::Outcome {
            return InstallNotice::Failed{o.failure.message};
          },
          [](const Cancelled&) -> InstallNotice::Outcome { return InstallNotice::Cancelled{}; },
      },
      outcome);
}

std::string outcome_log_line(std::string_view job_id, const InstallOutcome& outcome) {
  return std::visit(Overloaded{
                        [&](const Installed&) { return fmt::format("job {}: installed", job_id); },
                        [&](const NeedsRemoval&) {
                          return fmt::format(
                              "job {}: not installed — the game would have to be removed first",
                              job_id);
                        },
                        [&](const Failed& o) {
                          return fmt::format("job {}: failed — {}", job_id, o.failure.message);
                        },
                        [&](const Cancelled&) { return fmt::format("job {}: cancelled", job_id); },
                    },
                    outcome);
}

boost::asio::awaitable<void> run_install_task(InstallTaskStart start) {
  const AgentPtr agent = start.agent;
  const core::CorePtr core = agent->core;
  auto latest = std::make_shared<LatestEvent>();
  ProgressCallback progress = progress_callback(agent->host, latest);

  std::shared_ptr<JobHandle> handle = std::move(start.handle);
  if (!handle) handle = std::make_shared<JobHandle>();
  core->running_jobs.with([&](core::RunningJobs& jobs) { jobs[start.job_id] = handle; });

  const InstallOutcome outcome = co_await run_install(core->install, start.claim, handle, progress,
                                                      start.removeFirst, start.switching);

  core->running_jobs.with([&](core::RunningJobs& jobs) {
    if (auto it = jobs.find(start.job_id); it != jobs.end() && it->second == handle) jobs.erase(it);
  });
  progress(final_job_event(start.claim.job, outcome, cloud::unix_now_ms()));

  const bool installed = std::holds_alternative<Installed>(outcome);
  // What is on the Vantle now goes to the cloud; a failure here changes nothing of the job.
  if (installed) (void)co_await link::read_vantle_apps(core->link, start.claim.vantleFingerprint);

  handle.reset();
  progress = nullptr;
  InstallNotice notice;
  latest->with([&](std::optional<JobEvent>& slot) {
    if (slot) notice.job = std::move(slot->job);
    slot.reset();
  });
  notice.game = start.claim.app.name.empty() ? start.claim.app.slug : start.claim.app.name;
  notice.vantle = start.vantle_name;
  notice.outcome = notice_outcome(outcome);
  agent->log(outcome_log_line(start.job_id, outcome));

  agent->state.with([&](AgentState& s) {
    s.busy_vantles.erase(start.fingerprint);
    s.claimed_jobs.erase(start.job_id);
  });
  if (installed) {
    // The sync above has just been done: the pass leaves this Vantle for a minute.
    agent->hold_vantle_until(start.fingerprint, Clock::now() + agent->timings.sync_every_auto, 0);
    agent->host->vantle_apps_changed(start.claim.job.vantleId);
  }
  agent->host->notify_install_result(notice);
  agent->poke_sync_loops();
}

void spawn_install_task(InstallTaskStart start) {
  std::string name = "install " + start.job_id;
  platform::spawn(platform::runtime_executor(), run_install_task(std::move(start)),
                  std::move(name));
}

}  // namespace quorvel::agent
