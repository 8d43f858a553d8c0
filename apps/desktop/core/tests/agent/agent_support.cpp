#include "agent_support.hpp"

#include "agent/job_task.hpp"
#include "json/json_text.hpp"

namespace quorvel::agent_test {

void RecordingHost::deliver_job_event(const agent::JobEvent& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  note("job_event:" + platform::json::dump_json(agent::job_event_payload(event)));
}

void RecordingHost::notify_install_result(const agent::InstallNotice& notice) {
  {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::make_shared<agent::InstallNotice>(notice));
  }
  note("install_result:" + std::string(notice.game));
}

std::vector<agent::JobEvent> RecordingHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::shared_ptr<agent::InstallNotice>> RecordingHost::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::string World::claim_json(std::string_view job_id, std::string print) const {
  return core_fixtures::claim_json(
      {job_id, "01HVANTLE", "app-1", print.empty() ? fingerprint : print, build});
}

cloud::VantleJobClaim World::claim(std::string_view job_id) const {
  auto decoded = cloud::decode_vantle_job_claim(claim_json(job_id));
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded ? *decoded : cloud::VantleJobClaim{};
}

}  // namespace quorvel::agent_test
