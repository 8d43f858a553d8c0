// The peers of a whole install, shared by the program's end-to-end tests: the fake cloud with
// every route a signed-in desktop uses (desktop record, job list, library, sync, claim, status
// reports, build download), a paired fake Vantle that lists the game once it took the upload,
// and what a signed-in user with a paired Vantle has stored (session, "vantles.json", pairing
// token).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fake_cloud.hpp"
#include "fake_vantle.hpp"
#include "secret_store.hpp"

namespace quorvel::e2e {

inline constexpr std::string_view kJobId = "01HX0000000000000000000J0B";
inline constexpr std::string_view kVantleId = "01HX000000000000000000VANT";
inline constexpr std::string_view kAppId = "01HX0000000000000000000APP";

// {"id", "vantleId", "appId", "status"} of one job.
std::string job_json(std::string_view job_id, std::string_view status,
                     std::string_view vantle_id = kVantleId);
// {"items": [...]} of the given job records.
std::string job_items(const std::vector<std::string>& jobs);

struct InstallWorld {
  testing::FakeCloud cloud;
  testing::FakeVantle device;
  std::string fingerprint;
  std::string build = std::string(256 * 1024, 'q');

  InstallWorld();
  InstallWorld(const InstallWorld&) = delete;
  InstallWorld& operator=(const InstallWorld&) = delete;
  ~InstallWorld();

  // Every route of a signed-in desktop, with this job list, and the claim of `job_id`.
  void route_all(std::string jobs_json, std::string_view job_id = kJobId);
  // The claim of `job_id` and its status reports.
  void route_job(std::string_view job_id);
  // The claim answer for `job_id` on the fake Vantle.
  std::string claim_json(std::string_view job_id = kJobId) const;

  // A session issued by the fake cloud, kept in `store` as the program keeps it.
  testing::IssuedSession store_session(core::SecretStore& store);
  // The fake Vantle in "vantles.json" of `data_folder` (with kVantleId), and its pairing token.
  void store_paired_vantle(const std::filesystem::path& data_folder, core::SecretStore& store);

  // The bodies of the job's status reports, in order.
  std::vector<std::string> reports(std::string_view job_id = kJobId) const;
  std::string sync_path() const { return "/v1/desktop/vantles/" + fingerprint; }
};

}  // namespace quorvel::e2e
