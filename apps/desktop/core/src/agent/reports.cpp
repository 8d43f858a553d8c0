// g++ 12 reports coroutine frames as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/reports.hpp"

#include <cmath>
#include <limits>

#include "cloud/session.hpp"
#include "platform/runtime/timeout.hpp"

namespace quorvel::agent {

// The switch has no default, so a compiler with switch warnings on can point out a status added to
// the enum without a word here. The return after it covers a value outside the enum, which is then
// reported as "failed".
std::string_view job_status_word(JobStatus status) {
  switch (status) {
    case JobStatus::downloading:
      return "downloading";
    case JobStatus::installing:
      return "installing";
    case JobStatus::installed:
      return "installed";
    case JobStatus::failed:
      return "failed";
    case JobStatus::cancelled:
      return "cancelled";
  }
  return "failed";
}

std::string_view remove_first_word(RemoveFirstReason reason) {
  switch (reason) {
    case RemoveFirstReason::older_build:
      return "older_build";
    case RemoveFirstReason::signature_changed:
      return "signature_changed";
    case RemoveFirstReason::switch_refused:
      return "switch_refused";
  }
  return "older_build";
}

// Gives null without a reason, but job_status_body calls it only with one set, so there the key is
// left out instead of being sent as null.
cloud::JsonValue remove_first_reason(const std::optional<RemoveFirstReason>& reason) {
  if (!reason) return cloud::JsonValue(nullptr);
  return cloud::JsonValue(std::string(remove_first_word(*reason)));
}

cloud::JsonValue job_status_body(const JobStatusReport& report) {
  cloud::JsonValue body = cloud::JsonValue::object();
  body["status"] = std::string(job_status_word(report.status));
  if (report.progress) {
    // JSON has no form for NaN or infinity. The key stays, with null, so a report that carried a
    // progress still differs from one that had none.
    if (std::isfinite(*report.progress))
      body["progress"] = *report.progress;
    else
      body["progress"] = nullptr;
  }
  if (report.vantleMessage) body["vantleMessage"] = *report.vantleMessage;
  if (report.removeFirst) body["removeFirst"] = remove_first_reason(report.removeFirst);
  return body;
}

std::string job_status_path(std::string_view job_id) {
  return "v1/desktop/vantle-jobs/" + cloud::percent_encode(job_id);
}

int report_attempts(JobStatus status) {
  return status == JobStatus::downloading || status == JobStatus::installing ? 1 : 4;
}

// A 503 may pass and a 404 may not, since sending the same report again would meet the same
// refusal. A failure that is neither unreachable nor an API answer also ends the attempts.
bool report_may_pass(const cloud::CloudError& error) {
  if (std::holds_alternative<cloud::CloudError::Unreachable>(error.kind)) return true;
  const auto* api = error.as_api();
  return api && api->status >= 500;
}

Duration saturating_add(Duration a, Duration b) {
  Duration::rep sum = 0;
  // Two durations can only overflow when they have the same sign, so the sign of b alone tells
  // which end of the range to hold the sum at.
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return (b.count() < 0) ? Duration::min() : Duration::max();
  }
  return Duration(sum);
}

// The target and the report are taken by value, so the coroutine's frame owns them across each
// wait. The body and path are built once, and every attempt sends the same ones.
boost::asio::awaitable<void> send_job_status(ReportTarget target, JobStatusReport report) {
  const int attempts = report_attempts(report.status);
  const std::optional<cloud::JsonValue> body = job_status_body(report);
  const std::string path = job_status_path(target.job_id);
  Duration delay = target.first_retry_delay;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto sent = co_await cloud::authorised_call_value(target.cloud, "PATCH", path, body);
    if (sent) co_return;
    // The last attempt returns here without waiting. With a first delay of 1 s, a final report
    // sleeps 1, 2 and 4 s between its four attempts, while a progress report never sleeps.
    if (attempt == attempts || !report_may_pass(sent.error())) co_return;
    co_await platform::sleep_for(delay);
    delay = saturating_add(delay, delay);
  }
}

boost::asio::awaitable<InstallFailure> report_job_failure(ReportTarget target,
                                                          core::CoreError error) {
  // The text is made before vantleMessage is moved out of the error below, and it goes into both
  // the report and the returned failure. The failure is returned whether or not the report was
  // delivered.
  const std::string text = core::fmt_vantle_said(error);
  // Built apart: g++ 12 destroys a braced temporary inside a co_await expression twice.
  JobStatusReport report{JobStatus::failed, std::nullopt, text, std::nullopt};
  co_await send_job_status(std::move(target), std::move(report));
  co_return InstallFailure{text, std::move(error.vantleMessage)};
}

boost::asio::awaitable<void> report_progress(ReportTarget target, JobStatus status,
                                             std::shared_ptr<const std::atomic<double>> fraction) {
  // Starting from zero means a transfer that has not moved yet sends nothing.
  double last = 0.0;
  for (;;) {
    co_await platform::sleep_for(target.progress_interval);
    const double now = fraction->load(std::memory_order_relaxed);
    if (now > last) {
      // Set before the send, so a value whose report is lost is not sent again; the next growth
      // carries a newer one. The interval starts again only after the send has ended, so reports
      // of one loop never overlap.
      last = now;
      JobStatusReport report{status, now, std::nullopt, std::nullopt};
      co_await send_job_status(target, std::move(report));
    }
  }
}

}  // namespace quorvel::agent
