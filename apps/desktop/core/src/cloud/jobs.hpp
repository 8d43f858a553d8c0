// Install jobs in the cloud: the job record as the cloud sends it and as it is handed on, reading,
// creating and claiming a job, and the claim's records. A job for a known Vantle is made in
// link/jobs.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/library.hpp"
#include "core_error.hpp"
#include "json/strict_json.hpp"

namespace quorvel::cloud {

struct VantleJob {
  std::string id;
  std::string vantleId;
  std::string appId;
  std::optional<std::string> buildId;
  std::string status;
  std::optional<double> progress;
  std::optional<std::string> vantleMessage;
  // Every other key of the cloud's record, in byte order, with its value as it came.
  std::map<std::string, JsonValue> other;
  friend bool operator==(const VantleJob&, const VantleJob&) = default;
};

enum class JobSource : std::uint8_t { desktop, web, automatic, notice };
std::string_view job_source_word(JobSource source);

struct ClaimedApp {
  std::string id;
  std::string slug;  // "" when absent
  std::string name;  // "" when absent
  std::string platform;
  std::string packageName;
  friend bool operator==(const ClaimedApp&, const ClaimedApp&) = default;
};

struct VantleJobClaim {
  VantleJob job;
  std::string vantleFingerprint;
  ClaimedApp app;
  LibraryBuild build;
  std::optional<std::string> installedCertificate;
  friend bool operator==(const VantleJobClaim&, const VantleJobClaim&) = default;
};

platform::json::Result<VantleJob> read_vantle_job(const platform::json::StrictObject& object);
platform::json::Result<VantleJob> decode_vantle_job(std::string_view text);
platform::json::Result<ClaimedApp> read_claimed_app(const platform::json::StrictObject& object);
platform::json::Result<ClaimedApp> decode_claimed_app(std::string_view text);
platform::json::Result<VantleJobClaim> decode_vantle_job_claim(std::string_view text);

// The job as the page is given it: the seven keys in order (absent as null), then the kept keys.
JsonValue vantle_job_json(const VantleJob& job);

// The body of a job creation; buildId is left out when there is none.
JsonValue create_job_body(std::string_view vantle_id, std::string_view app_id,
                          const std::optional<std::string>& build_id, JobSource source);

// fetch_json for one job record.
boost::asio::awaitable<std::expected<VantleJob, CloudError>> fetch_job_record(
    std::shared_ptr<CloudClient> client, RequestBuild request,
    std::optional<net::Duration> timeout = std::nullopt);

// GET "v1/me/vantle-jobs/{}".
boost::asio::awaitable<std::expected<VantleJob, CloudError>> get_job(
    std::shared_ptr<CloudClient> client, std::string job_id);

// POST "v1/me/vantle-jobs".
boost::asio::awaitable<std::expected<VantleJob, CloudError>> create_cloud_job(
    std::shared_ptr<CloudClient> client, std::string vantle_id, std::string app_id,
    std::optional<std::string> build_id, JobSource source);

// POST "v1/desktop/vantle-jobs/{}/claim" without a body.
boost::asio::awaitable<std::expected<VantleJobClaim, CloudError>> claim_job(
    std::shared_ptr<CloudClient> client, std::string job_id);

}  // namespace quorvel::cloud
