#include "agent_support.hpp"

#include "agent/job_task.hpp"
#include "platform/json/json_text.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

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

namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

std::string World::claim_json(std::string_view job_id, std::string print) const {
  return fmt::format(
      R"({{"job":{{"id":"{}","vantleId":"01HVANTLE","appId":"app-1","status":"claimed",)"
      R"("buildId":"b-1","kind":"install"}},"vantleFingerprint":"{}",)"
      R"("app":{{"id":"app-1","slug":"game-one","name":"Game One","platform":"android",)"
      R"("packageName":"com.example.game"}},)"
      R"("build":{{"id":"b-1","versionName":"1.0","versionCode":7,"sha256":"{}","size":{}}}}})",
      job_id, print.empty() ? fingerprint : print, sha256_hex(build), build.size());
}

cloud::VantleJobClaim World::claim(std::string_view job_id) const {
  auto decoded = cloud::decode_vantle_job_claim(claim_json(job_id));
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded ? *decoded : cloud::VantleJobClaim{};
}

}  // namespace quorvel::agent_test
