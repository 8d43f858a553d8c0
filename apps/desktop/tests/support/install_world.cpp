#include "install_world.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cloud/session.hpp"
#include "vantle/info.hpp"
#include "vantle/known.hpp"

namespace quorvel::e2e {
namespace {

using testing::ScriptedAnswer;

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

constexpr const char* kLibraryTemplate =
    R"({{"teams":[{{"apps":[{{"id":"{}","name":"Game One",)"
    R"("platform":"android","packageName":"com.example.game"}}]}}]}})";

}  // namespace

std::string job_json(std::string_view job_id, std::string_view status, std::string_view vantle_id) {
  return fmt::format(R"({{"id":"{}","vantleId":"{}","appId":"{}","status":"{}"}})", job_id,
                     vantle_id, kAppId, status);
}

std::string job_items(const std::vector<std::string>& jobs) {
  return fmt::format(R"({{"items":[{}]}})", fmt::join(jobs, ","));
}

InstallWorld::InstallWorld() {
  const testing::FakeVantleInfo info;
  fingerprint = *vantle::identity_fingerprint(
      vantle::VantleInfo{info.capabilities, info.model, info.name, info.os});
}

InstallWorld::~InstallWorld() {
  device.stop();
  cloud.stop();
}

std::string InstallWorld::claim_json(std::string_view job_id) const {
  return fmt::format(
      R"({{"job":{{"id":"{}","vantleId":"{}","appId":"{}","status":"claimed",)"
      R"("buildId":"b-1","kind":"install"}},"vantleFingerprint":"{}",)"
      R"("app":{{"id":"{}","slug":"game-one","name":"Game One","platform":"android",)"
      R"("packageName":"com.example.game"}},)"
      R"("build":{{"id":"b-1","versionName":"1.0","versionCode":7,"sha256":"{}","size":{}}}}})",
      job_id, kVantleId, kAppId, fingerprint, kAppId, sha256_hex(build), build.size());
}

void InstallWorld::route_all(std::string jobs_json, std::string_view job_id) {
  cloud.route_authorised("PUT", "/v1/desktop", ScriptedAnswer::json(200, R"({"id":"desk-1"})"));
  cloud.route_authorised("GET", "/v1/me/vantle-jobs",
                         ScriptedAnswer::json(200, std::move(jobs_json)));
  cloud.route_authorised("GET", "/v1/me/library",
                         ScriptedAnswer::json(200, fmt::format(kLibraryTemplate, kAppId)));
  cloud.route_authorised(
      "PUT", sync_path(),
      ScriptedAnswer::json(200, fmt::format(R"({{"vantle":{{"id":"{}","name":"Test Vantle",)"
                                            R"("fingerprint":"f","reach":[],"autoUpdate":false,)"
                                            R"("createdAt":5}},"due":[]}})",
                                            kVantleId)));
  route_job(job_id);
  auto download = ScriptedAnswer::json(200, build);
  download.headers.emplace_back("Content-Type", "application/octet-stream");
  cloud.route_authorised("GET", "/v1/builds/b-1/download", download);
  device.on_upload([this](const testing::UploadRecord&) {
    device.set_apps({{"x1", "Game One", "com.example.game", std::nullopt, "1.0", 7, false}});
  });
}

void InstallWorld::route_job(std::string_view job_id) {
  cloud.route_authorised("POST", fmt::format("/v1/desktop/vantle-jobs/{}/claim", job_id),
                         ScriptedAnswer::json(200, claim_json(job_id)));
  cloud.route_authorised("PATCH", fmt::format("/v1/desktop/vantle-jobs/{}", job_id),
                         ScriptedAnswer::json(200, "{}"));
}

testing::IssuedSession InstallWorld::store_session(core::SecretStore& store) {
  const auto now = cloud::unix_now_ms();
  const std::int64_t day = 24LL * 3600 * 1000;
  auto issued = cloud.issue_session("user-1", now + day, now + 30 * day);
  (void)store.set("session", cloud::session_json({issued.refresh_token, issued.refresh_expires_at,
                                                  issued.session_id, issued.user_id}));
  (void)store.set("session-access",
                  cloud::access_token_json({issued.access_token, issued.access_expires_at}));
  return issued;
}

void InstallWorld::store_paired_vantle(const std::filesystem::path& data_folder,
                                       core::SecretStore& store) {
  vantle::KnownVantle entry;
  entry.fingerprint = fingerprint;
  entry.name = "Test Vantle";
  entry.address = device.address_text();
  entry.vantleId = std::string(kVantleId);
  std::filesystem::create_directories(data_folder);
  (void)vantle::save_known_vantles(data_folder / "vantles.json", {entry});
  (void)store.set("vantle-token." + fingerprint, std::string(testing::kFakeVantleToken));
}

std::vector<std::string> InstallWorld::reports(std::string_view job_id) const {
  std::vector<std::string> bodies;
  for (const auto& r :
       cloud.requests_to("PATCH", fmt::format("/v1/desktop/vantle-jobs/{}", job_id)))
    bodies.push_back(r.body);
  return bodies;
}

}  // namespace quorvel::e2e
