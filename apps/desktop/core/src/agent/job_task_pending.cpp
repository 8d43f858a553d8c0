// Stand-in until the install pipeline is here: the task releases the Vantle at once.
#include "agent/job_task.hpp"

#include "platform/runtime/runtime.hpp"

namespace quorvel::agent {

boost::asio::awaitable<void> run_install_task(InstallTaskStart start) {
  start.agent->state.with([&](AgentState& s) {
    s.busy_vantles.erase(start.fingerprint);
    s.claimed_jobs.erase(start.job_id);
  });
  start.agent->log("job " + start.job_id + ": install pending");
  co_return;
}

void spawn_install_task(InstallTaskStart start) {
  platform::spawn(platform::runtime_executor(), run_install_task(std::move(start)), "install");
}

cloud::VantleJob clone_install_job(const cloud::VantleJob& job) {
  return job;
}

}  // namespace quorvel::agent
