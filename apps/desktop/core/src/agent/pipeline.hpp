// The install pipeline: one claimed job carried from the cloud onto its Vantle, with the step
// events of the run and the job's status reports, ending in one outcome and one final report.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "agent/install_context.hpp"
#include "agent/job_handle.hpp"
#include "agent/reports.hpp"
#include "agent/steps.hpp"
#include "cloud/jobs.hpp"
#include "runtime/guarded.hpp"
#include "vantle/apps.hpp"
#include "vantle/error.hpp"

namespace quorvel::agent {

inline constexpr std::size_t kFinalMessageChars = 8000;

struct InstallPlan {
  bool web = false;
  std::int64_t versionCode = 0;
  std::string buildId;
  std::string artifactName;
  std::string packageName;
  std::string sha256;
  std::optional<std::string> signingCert;
  std::optional<std::string> installedCert;
  std::string downloadUrl;
  std::uint64_t size = 0;
  bool removeFirst = false;
  bool switching = false;
};

// "{slug or id}-{versionName}-{versionCode}.{apk|webapp.zip}", made fit for a file name and cut
// by keep_last_chars.
std::string artifact_name(const cloud::ClaimedApp& app, const cloud::LibraryBuild& build);

InstallPlan make_install_plan(const cloud::VantleJobClaim& claim, std::string_view cloud_base,
                              bool remove_first, bool switching);

struct Installed {
  vantle::UploadAnswer answer;
};
struct NeedsRemoval {
  RemoveFirstReason reason = RemoveFirstReason::older_build;
  std::optional<std::string> vantleMessage;
};
struct Failed {
  InstallFailure failure;
};
struct Cancelled {};

using InstallOutcome = std::variant<Installed, NeedsRemoval, Failed, Cancelled>;

InstallFailure failure_from_message(std::string message);
InstallFailure failure_from_vantle_error(const vantle::VantleError& error);

// The outcome of a refused or failed upload.
InstallOutcome upload_failure_outcome(const vantle::VantleError& error, bool switching);

// The final report of an outcome; its text cut to 8,000 characters.
JobStatusReport final_report(const InstallOutcome& outcome);

// Turns a run's steps into job events: steps after finishing are not its to send, and a step
// repeating the last one within 100 ms is dropped unless it completes its transfer.
class JobStepSink {
 public:
  static constexpr auto kMinGap = std::chrono::milliseconds(100);

  JobStepSink(cloud::VantleJob job, ProgressCallback progress)
      : job_(std::move(job)), progress_(std::move(progress)) {}

  void on_job_step(const StepUpdate& update);
  // A StepSink that forwards to this sink.
  static StepSink forwarder(std::shared_ptr<JobStepSink> sink);

 private:
  struct Last {
    JobStep step;
    std::chrono::steady_clock::time_point at;
  };
  cloud::VantleJob job_;
  ProgressCallback progress_;
  platform::Guarded<std::optional<Last>> last_;
};

// The job view of one step: the claim's job with its status and progress set by the step.
cloud::VantleJob job_view_for(const cloud::VantleJob& job, JobStep step,
                              std::optional<double> fraction);

// Where the reports of a job go, with the install's retry delay and progress interval.
ReportTarget job_report_target(const InstallContext& ctx, std::string job_id);

// Carries one claimed job onto its Vantle. Never fails other than through its outcome; a run
// ends with exactly one final status report.
boost::asio::awaitable<InstallOutcome> run_install(InstallContextPtr ctx,
                                                   cloud::VantleJobClaim claim,
                                                   std::shared_ptr<JobHandle> handle,
                                                   ProgressCallback progress, bool remove_first,
                                                   bool switching);

}  // namespace quorvel::agent
