// g++ 12 reports coroutine frames as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/job_task.hpp"

#include <exception>

#include <fmt/format.h>

#include "cloud/session.hpp"
#include "core_error.hpp"
#include "link/sync.hpp"
#include "runtime/guarded.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::agent {

namespace {

using JsonValue = platform::json::Value;
// Joins several lambdas into one visitor for std::visit, which picks the one whose parameter
// matches the alternative held. There is no catch-all among the lambdas used below, so a new kind
// of InstallOutcome stops the build until each visit handles it.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// The last event that went to the page; the final one becomes the notice's job.
using LatestEvent = platform::Guarded<std::optional<JobEvent>>;

// Copies of the returned callback share one slot through `latest`, so an event sent through a copy
// given to the pipeline and one sent by install_task itself overwrite the same value. The host
// gets the event first, then the slot is replaced.
ProgressCallback progress_callback(std::shared_ptr<core::CoreHost> host,
                                   std::shared_ptr<LatestEvent> latest) {
  return [host = std::move(host), latest = std::move(latest)](const JobEvent& event) {
    host->deliver_job_event(event);
    latest->with([&](std::optional<JobEvent>& slot) { slot = event; });
  };
}

// The two ends of a job's stay in this process: it leaves the running-jobs table, and its
// Vantle and claim are given back. Each happens once, when the task gets there or when it fails.
class TaskEnd {
 public:
  TaskEnd(AgentPtr agent, const InstallTaskStart& start, std::shared_ptr<JobHandle> handle)
      : agent_(std::move(agent)),
        job_id_(start.job_id),
        fingerprint_(start.fingerprint),
        handle_(std::move(handle)) {}
  // A copy would carry its own `released_` flag and could give the same Vantle back twice.
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;

  void unregister() {
    if (!handle_) return;
    // Matched by handle as well as id, so only the entry made with this task's handle is removed.
    unregister_running_job(*agent_, job_id_, handle_);
    handle_.reset();
  }
  // True when this call gave them back.
  bool release() {
    // A second release must do nothing: once the Vantle is free, another job may have marked it
    // busy again, and erasing the fingerprint then would let two installs run on it at once.
    if (released_) return false;
    released_ = true;
    release_job(*agent_, fingerprint_, job_id_);
    return true;
  }

 private:
  AgentPtr agent_;
  std::string job_id_;
  std::string fingerprint_;
  // Empty once the job has been unregistered.
  std::shared_ptr<JobHandle> handle_;
  bool released_ = false;
};

// The pipeline's outcome. A fault that escapes it is logged and fails the job with a failure
// report, so the job still ends in the cloud, on the page and here.
boost::asio::awaitable<InstallOutcome> guarded_install(const InstallTaskStart& start,
                                                       std::shared_ptr<JobHandle> handle,
                                                       ProgressCallback progress) {
  const InstallContextPtr ctx = start.agent->core->install;
  // C++ forbids co_await inside a catch block, so the fault is kept here and the failure report is
  // sent after the handler has ended.
  std::exception_ptr fault;
  try {
    // Awaited inside the try on purpose: handing back the awaitable without awaiting it would let
    // its exceptions pass this handler by.
    co_return co_await run_install(ctx, start.claim, std::move(handle), std::move(progress),
                                   start.removeFirst, start.switching);
  } catch (...) {
    fault = std::current_exception();
  }
  start.agent->log(fmt::format("job {}: the install stopped on an unexpected fault: {}",
                               start.job_id, platform::exception_text(fault)));
  ReportTarget report = job_report_target(*ctx, start.job_id);
  InstallFailure failure = co_await report_job_failure(std::move(report), core::unforeseen_error());
  co_return Failed{std::move(failure)};
}

// The references point into run_install_task's coroutine frame, which awaits this call and so
// outlives it.
boost::asio::awaitable<void> install_task(const InstallTaskStart& start,
                                          std::shared_ptr<JobHandle> handle, TaskEnd& end);

}  // namespace

// Does nothing when the job is absent or is registered with a different handle, so a caller ending
// late cannot remove somebody else's entry.
void unregister_running_job(Agent& agent, const std::string& job_id,
                            const std::shared_ptr<JobHandle>& handle) {
  agent.core->running_jobs.with([&](core::RunningJobs& jobs) {
    if (auto it = jobs.find(job_id); it != jobs.end() && it->second == handle) jobs.erase(it);
  });
}

// Both marks go under one lock, so nobody sees the Vantle free while the job still counts as
// claimed. Erasing a missing entry is harmless, which lets claim_and_start_job call this even when
// the claim never succeeded.
void release_job(Agent& agent, const std::string& fingerprint, const std::string& job_id) {
  agent.state.with([&](AgentState& s) {
    s.busy_vantles.erase(fingerprint);
    s.claimed_jobs.erase(job_id);
  });
}

JsonValue job_event_payload(const JobEvent& event) {
  // An unknown count becomes null rather than 0: a missing bytesTotal gives null, while zero bytes
  // done stays 0.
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

// Starts from the job as claimed and changes only what the outcome decides, so the other fields
// reach the page as the cloud sent them. NeedsRemoval and Failed both end with the status
// "failed"; the removeFirst reason is what sets the former apart.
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
                   // The Vantle's own words win; without them the failure's general message fills
                   // the field.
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
  // Read after the visit, because only the NeedsRemoval branch sets event.removeFirst.
  job.other["removeFirst"] = remove_first_reason(event.removeFirst);
  return event;
}

// Unlike the final event, a failed notice carries the failure's own message even when the Vantle
// gave one.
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

// Takes `start` by value so that the coroutine frame owns it for the whole install. `end` is
// declared outside the try so that the handler can still finish whichever of the two ends
// install_task had not reached.
boost::asio::awaitable<void> run_install_task(InstallTaskStart start) {
  const AgentPtr agent = start.agent;
  // The claim registered this handle before it was sent; a task started otherwise makes its own.
  std::shared_ptr<JobHandle> handle = std::move(start.handle);
  if (!handle) handle = std::make_shared<JobHandle>();
  TaskEnd end(agent, start, handle);
  try {
    co_await install_task(start, std::move(handle), end);
  } catch (...) {
    // Whatever failed, the agent must be able to sync this Vantle and claim for it again.
    end.unregister();
    // False when install_task had already given the Vantle back before it failed.
    if (end.release()) agent->poke_sync_loops();
    throw;
  }
}

namespace {

boost::asio::awaitable<void> install_task(const InstallTaskStart& start,
                                          std::shared_ptr<JobHandle> handle, TaskEnd& end) {
  const AgentPtr agent = start.agent;
  const core::CorePtr core = agent->core;
  auto latest = std::make_shared<LatestEvent>();
  ProgressCallback progress = progress_callback(agent->host, latest);

  // For a claimed job this stores the same handle again; for a task that made its own, it is the
  // first registration, and from here a cancel can find it.
  core->running_jobs.with([&](core::RunningJobs& jobs) { jobs[start.job_id] = handle; });

  // The callback is passed as a copy because the final event below still needs it.
  const InstallOutcome outcome = co_await guarded_install(start, handle, progress);

  // Unregistered before the final event goes out, so a job shown as ended is no longer in the
  // running-jobs table.
  end.unregister();
  progress(final_job_event(start.claim.job, outcome, cloud::unix_now_ms()));

  const bool installed = std::holds_alternative<Installed>(outcome);
  // What is on the Vantle now goes to the cloud; a failure here changes nothing of the job.
  if (installed) (void)co_await link::read_vantle_apps(core->link, start.claim.vantleFingerprint);

  handle.reset();
  progress = nullptr;
  InstallNotice notice;
  // The final event was the last one written to the slot, so the notice carries the ended job, for
  // example with the status "installed", and not the last progress step.
  latest->with([&](std::optional<JobEvent>& slot) {
    if (slot) notice.job = std::move(slot->job);
    slot.reset();
  });
  notice.game = start.claim.app.name.empty() ? start.claim.app.slug : start.claim.app.name;
  notice.vantle = start.vantle_name;
  notice.outcome = notice_outcome(outcome);
  agent->log(outcome_log_line(start.job_id, outcome));

  // Released before the loops are poked, otherwise the woken pass could still find this Vantle
  // busy. The app list above was read while the Vantle was still marked.
  end.release();
  if (installed) {
    // The sync above has just been done: the pass leaves this Vantle for a minute.
    agent->hold_vantle_until(start.fingerprint, Clock::now() + agent->timings.sync_every_auto, 0);
    agent->host->vantle_apps_changed(start.claim.job.vantleId);
  }
  agent->host->notify_install_result(notice);
  agent->poke_sync_loops();
}

}  // namespace

void spawn_install_task(InstallTaskStart start) {
  // Built before `start` is moved into the task, since job_id may be empty afterwards. Job "a1"
  // runs as "install a1".
  std::string name = "install " + start.job_id;
  platform::spawn(platform::runtime_executor(), run_install_task(std::move(start)),
                  std::move(name));
}

}  // namespace quorvel::agent
