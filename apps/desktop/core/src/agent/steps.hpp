// The steps of an install run as its operations hand them on, and the job events the page gets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/reports.hpp"
#include "cloud/jobs.hpp"

namespace quorvel::agent {

enum class JobStep : std::uint8_t {
  preparing,
  downloading,
  verifying,
  removing,
  installing,
  finishing,
  done,
  failed,
  cancelled,
};

std::string_view job_step_word(JobStep step);

struct Transfer {
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

struct StepUpdate {
  std::optional<Transfer> transfer;
  JobStep step = JobStep::preparing;
  friend bool operator==(const StepUpdate&, const StepUpdate&) = default;
};

// Takes the steps of one run; may be called from any runtime thread, one call at a time.
using StepSink = std::function<void(const StepUpdate&)>;

struct JobEvent {
  cloud::VantleJob job;
  JobStep step = JobStep::preparing;
  std::optional<std::uint64_t> bytesDone;
  std::optional<std::uint64_t> bytesTotal;
  std::optional<RemoveFirstReason> removeFirst;
  friend bool operator==(const JobEvent&, const JobEvent&) = default;
};

using ProgressCallback = std::function<void(const JobEvent&)>;

// done / total, at most 1; 0 when the total is 0.
double transfer_fraction(std::uint64_t done, std::uint64_t total);

}  // namespace quorvel::agent
