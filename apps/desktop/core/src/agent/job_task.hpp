// One claimed install job as a task of its own: its cancel handle in the core's running-jobs
// table while the pipeline runs, every step handed to the page, and at the end the final event,
// the Vantle's sync after a success, the log line, the Vantle released, the page and the
// desktop told, and the agent poked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent/pipeline.hpp"
#include "agent/state.hpp"
#include "agent/steps.hpp"
#include "cloud/jobs.hpp"
#include "json/strict_json.hpp"

namespace quorvel::agent {

// The result of one install job, for the desktop notification.
struct InstallNotice {
  struct Installed {};
  struct NeedsRemoval {
    RemoveFirstReason reason = RemoveFirstReason::older_build;
  };
  struct Failed {
    std::string message;
  };
  struct Cancelled {};
  using Outcome = std::variant<Installed, NeedsRemoval, Failed, Cancelled>;

  cloud::VantleJob job;  // the job view of the final event
  std::string game;      // the claimed app's name, or its slug when the name is empty
  std::optional<std::string> vantle;
  Outcome outcome;
};

// The payload of the page event "qv:job": {"job","step","bytesDone","bytesTotal","removeFirst"},
// absent values as null.
platform::json::Value job_event_payload(const JobEvent& event);

struct InstallTaskStart {
  cloud::VantleJobClaim claim;
  std::string job_id;
  std::string fingerprint;
  std::optional<std::string> vantle_name;
  AgentPtr agent;
  bool removeFirst = false;
  bool switching = false;
  // Registered in the running-jobs table when the claim was sent; made here when absent.
  std::shared_ptr<JobHandle> handle;
};

// Runs the job to its end; never fails.
boost::asio::awaitable<void> run_install_task(InstallTaskStart start);

// Starts run_install_task on the runtime; nothing waits for it.
void spawn_install_task(InstallTaskStart start);

// Takes `handle` out of the running-jobs table, unless another handle took the job's place.
void unregister_running_job(Agent& agent, const std::string& job_id,
                            const std::shared_ptr<JobHandle>& handle);

// Gives the Vantle and the claim back, so that the agent syncs this Vantle and claims for it
// again.
void release_job(Agent& agent, const std::string& fingerprint, const std::string& job_id);

// A full copy of a job record, its further keys included.
cloud::VantleJob clone_install_job(const cloud::VantleJob& job);

// The event that ends a job: the claimed job with its outcome's status and message, progress
// cleared, "finishedAt" set to `finished_at_ms` and "removeFirst" to the reason or null.
JobEvent final_job_event(const cloud::VantleJob& claimed, const InstallOutcome& outcome,
                         std::int64_t finished_at_ms);

// The notice's outcome and the task's log line for an install outcome.
InstallNotice::Outcome notice_outcome(const InstallOutcome& outcome);
std::string outcome_log_line(std::string_view job_id, const InstallOutcome& outcome);

}  // namespace quorvel::agent
