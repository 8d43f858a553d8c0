// One claimed install job as a task of its own: its cancel handle in the core's running-jobs
// table while the pipeline runs, every step handed to the page, and at the end the final event,
// the Vantle's sync after a success, the log line, the Vantle released, the page and the
// desktop told, and the agent poked.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/state.hpp"
#include "cloud/jobs.hpp"

namespace quorvel::agent {

struct InstallTaskStart {
  cloud::VantleJobClaim claim;
  std::string job_id;
  std::string fingerprint;
  std::optional<std::string> vantle_name;
  AgentPtr agent;
  bool removeFirst = false;
  bool switching = false;
};

// Runs the job to its end; never fails.
boost::asio::awaitable<void> run_install_task(InstallTaskStart start);

// Starts run_install_task on the runtime; nothing waits for it.
void spawn_install_task(InstallTaskStart start);

// A full copy of a job record, its further keys included.
cloud::VantleJob clone_install_job(const cloud::VantleJob& job);

}  // namespace quorvel::agent
