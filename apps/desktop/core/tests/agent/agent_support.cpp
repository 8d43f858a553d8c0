#include "agent_support.hpp"

namespace quorvel::agent_test {

void RecordingHost::deliver_job_event(const agent::JobEvent&) {
  note("job_event");
}

void RecordingHost::notify_install_result(const agent::InstallNotice&) {
  note("install_result");
}

}  // namespace quorvel::agent_test
