// Job status reports: how far an install job has come and how it ended, sent to the cloud's
// record of the job. A report never fails its caller: one that cannot be delivered is given up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/cloud_error.hpp"
#include "core_error.hpp"

namespace quorvel::agent {

using Duration = std::chrono::steady_clock::duration;

enum class JobStatus : std::uint8_t { downloading, installing, installed, failed, cancelled };

enum class RemoveFirstReason : std::uint8_t { older_build, signature_changed, switch_refused };

std::string_view job_status_word(JobStatus status);
std::string_view remove_first_word(RemoveFirstReason reason);

struct JobStatusReport {
  JobStatus status = JobStatus::downloading;
  std::optional<double> progress;
  std::optional<std::string> vantleMessage;
  std::optional<RemoveFirstReason> removeFirst;
  friend bool operator==(const JobStatusReport&, const JobStatusReport&) = default;
};

// The reason's word as a JSON string, or null without one.
cloud::JsonValue remove_first_reason(const std::optional<RemoveFirstReason>& reason);

// {"status", "progress", "vantleMessage", "removeFirst"} in that order, each but the status only
// when the report has it; a progress that is not finite is written as null.
cloud::JsonValue job_status_body(const JobStatusReport& report);

// "v1/desktop/vantle-jobs/{}" with the percent-encoded job id.
std::string job_status_path(std::string_view job_id);

inline constexpr Duration kFirstRetryDelay = std::chrono::seconds(1);
inline constexpr Duration kProgressReportInterval = std::chrono::milliseconds(1500);

// Where the reports of one job go.
struct ReportTarget {
  std::string job_id;
  std::shared_ptr<cloud::CloudClient> cloud;
  Duration first_retry_delay = kFirstRetryDelay;
  Duration progress_interval = kProgressReportInterval;
};

// 1 for a progress report, 4 for a final one.
int report_attempts(JobStatus status);

// Failures that may pass and are worth another attempt: no answer (a time-out is one) or a
// cloud error of 500 and above.
bool report_may_pass(const cloud::CloudError& error);

// Sends the report with its attempts, waiting 1, 2, 4... first retry delays between them; the
// outcome is dropped. A 401 costs one token refresh and one resend inside the same attempt.
boost::asio::awaitable<void> send_job_status(ReportTarget target, JobStatusReport report);

// A failure of the install, as the user reads it.
struct InstallFailure {
  std::string message;
  std::optional<std::string> vantleMessage;
  friend bool operator==(const InstallFailure&, const InstallFailure&) = default;
};

// Ends a job that could not start: a "failed" report with the failure's whole text, and the
// failure for the outcome.
boost::asio::awaitable<InstallFailure> report_job_failure(ReportTarget target,
                                                          core::CoreError error);

// Runs beside a transfer until it is cancelled: every progress interval, sends a report of
// `status` with the shared fraction when it grew since the last one sent. Never ends by itself.
boost::asio::awaitable<void> report_progress(ReportTarget target, JobStatus status,
                                             std::shared_ptr<const std::atomic<double>> fraction);

// a + b for durations, held at the largest value instead of overflowing.
Duration saturating_add(Duration a, Duration b);

}  // namespace quorvel::agent
