/*
 * Prepares both ends of an install for the end-to-end tests: the answers of the fake cloud, the
 * behaviour of the fake Vantle, and what a paired user has on disk and in the secret store. One
 * fingerprint and one build run through the claim, the sync path, the download and the stored
 * pairing, so the peers agree with each other. A test changes these members, if at all, before it
 * sets the routes, because the answers are formed at that moment.
 */
#include "install_world.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core_fixtures.hpp"
#include "vantle/known.hpp"

namespace quorvel::e2e {
namespace {

using testing::ScriptedAnswer;

// A fmt template: doubled braces come out as single ones and the lone {} takes the app id. The
// package name is the one the fake Vantle lists after an upload.
constexpr const char* kLibraryTemplate =
    R"({{"teams":[{{"apps":[{{"id":"{}","name":"Game One",)"
    R"("platform":"android","packageName":"com.example.game"}}]}}]}})";

}  // namespace

std::string job_json(std::string_view job_id, std::string_view status, std::string_view vantle_id) {
  return fmt::format(R"({{"id":"{}","vantleId":"{}","appId":"{}","status":"{}"}})", job_id,
                     vantle_id, kAppId, status);
}

// The records are inserted as they are, so each must already be JSON; an empty list gives
// {"items":[]}.
std::string job_items(const std::vector<std::string>& jobs) {
  return fmt::format(R"({{"items":[{}]}})", fmt::join(jobs, ","));
}

InstallWorld::InstallWorld() : fingerprint(core_fixtures::fingerprint_of()) {}

// Both fakes are stopped while the members still exist, since the upload handler holds `this`.
InstallWorld::~InstallWorld() {
  device.stop();
  cloud.stop();
}

std::string InstallWorld::claim_json(std::string_view job_id) const {
  return core_fixtures::claim_json({job_id, kVantleId, kAppId, fingerprint, build});
}

void InstallWorld::route_all(std::string jobs_json, std::string_view job_id) {
  cloud.route_authorised("PUT", "/v1/desktop", ScriptedAnswer::json(200, R"({"id":"desk-1"})"));
  cloud.route_authorised("GET", "/v1/me/vantle-jobs",
                         ScriptedAnswer::json(200, std::move(jobs_json)));
  cloud.route_authorised("GET", "/v1/me/library",
                         ScriptedAnswer::json(200, fmt::format(kLibraryTemplate, kAppId)));
  // The sync answer has an empty "due" list, so the job arrives through the job list alone.
  cloud.route_authorised(
      "PUT", sync_path(),
      ScriptedAnswer::json(200, fmt::format(R"({{"vantle":{{"id":"{}","name":"Test Vantle",)"
                                            R"("fingerprint":"f","reach":[],"autoUpdate":false,)"
                                            R"("createdAt":5}},"due":[]}})",
                                            kVantleId)));
  // Covers one job only; a test with further jobs calls route_job for each of their ids.
  route_job(job_id);
  // The body is the raw build, 256 * 1024 = 262144 bytes unless a test replaced it, not JSON.
  auto download = ScriptedAnswer::json(200, build);
  download.headers.emplace_back("Content-Type", "application/octet-stream");
  cloud.route_authorised("GET", "/v1/builds/b-1/download", download);
  // The game is listed only from the first upload on, whatever was uploaded, so a test can tell
  // the state before from the state after.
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
  return core_fixtures::store_session(cloud, store);
}

// The fingerprint links the two halves: it is stored in the known entry and also ends the name of
// the token's secret. Both must use the same value for the token to belong to this Vantle.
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

// Uses the same path as the PATCH route in route_job; the two have to change together.
std::vector<std::string> InstallWorld::reports(std::string_view job_id) const {
  return cloud.bodies_to("PATCH", fmt::format("/v1/desktop/vantle-jobs/{}", job_id));
}

}  // namespace quorvel::e2e
