// The install commands: qv_install (a cloud job for this computer, claimed and started here when
// the cloud queued it; the old game removed first only after the user confirmed) and qv_cancel
// (a job running here stopped through its cancel state, any other through the cloud), and the
// job view the page is given.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/jobs.hpp"
#include "commands/table.hpp"
#include "native.hpp"

namespace quorvel::app {

struct InstallArgs {
  std::string vantleId;
  std::string appId;
  std::optional<std::string> buildId;
  bool removeFirst = false;
  bool switching = false;
};

// The arguments, read and checked in order; the first failure is the answer.
std::expected<InstallArgs, CommandError> read_install_args(const nlohmann::json& args);
// jobId, which must be a ULID.
std::expected<std::string, CommandError> read_job_args(const nlohmann::json& args);

// The job as the page sees it: the seven keys in order (absent values as null), then every
// other key in byte order.
nlohmann::ordered_json write_vantle_job(const cloud::VantleJob& job);

// The desktop registered, the cloud job created and, when it is queued, its install options
// recorded and the job claimed and started here.
boost::asio::awaitable<std::expected<cloud::VantleJob, core::CoreError>> submit_install_job(
    std::shared_ptr<Native> native, InstallArgs args, bool remove_first);

// What qv_cancel answers after the cloud refused a cancel with 409, by the job's status (none
// when the job could not be read).
std::expected<void, CommandError> cancel_conflict_answer(const std::optional<std::string>& status);

std::vector<Command> install_commands();

}  // namespace quorvel::app
