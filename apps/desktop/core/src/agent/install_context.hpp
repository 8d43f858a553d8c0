// What an install takes from the core: the cloud client and the Vantle link (as the other
// cross-subsystem operations take them), the cache folder, the install's durations, the core's
// install switch and the per-build locks that every install of this process shares.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "agent/artifacts.hpp"
#include "agent/reports.hpp"
#include "link/sync.hpp"

namespace quorvel::agent {

inline constexpr Duration kFinishPollInterval = std::chrono::milliseconds(500);
inline constexpr Duration kFinishDeadline = std::chrono::seconds(20);

struct InstallContext {
  link::CoreLinkPtr link;
  std::filesystem::path cache_folder;
  Duration first_retry_delay = kFirstRetryDelay;
  Duration finish_poll_interval = kFinishPollInterval;
  Duration finish_deadline = kFinishDeadline;
  Duration progress_report_interval = kProgressReportInterval;
  // The core's install switch, fixed at start (off) and carried into every run.
  bool install_switch = false;
  std::shared_ptr<BuildLocks> build_locks = std::make_shared<BuildLocks>();
};

using InstallContextPtr = std::shared_ptr<const InstallContext>;

}  // namespace quorvel::agent
