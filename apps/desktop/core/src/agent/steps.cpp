/*
 * Turns a job step into its fixed word and a byte count into a fraction from 0 to 1, with no state
 * kept between calls.
 */
#include "agent/steps.hpp"

#include <algorithm>

namespace quorvel::agent {

std::string_view job_step_word(JobStep step) {
  switch (step) {
    case JobStep::preparing:
      return "preparing";
    case JobStep::downloading:
      return "downloading";
    case JobStep::verifying:
      return "verifying";
    case JobStep::removing:
      return "removing";
    case JobStep::installing:
      return "installing";
    case JobStep::finishing:
      return "finishing";
    case JobStep::done:
      return "done";
    case JobStep::failed:
      return "failed";
    case JobStep::cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators, which then reads as failed.
  return "failed";
}

double transfer_fraction(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0.0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace quorvel::agent
