// This computer's desktop record and id, the account's job list, and the claim that takes a
// queued job for this computer and starts its install: never a second claim for a Vantle that
// already has a claim or an install under way here.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/state.hpp"
#include "cloud/client.hpp"
#include "cloud/jobs.hpp"
#include "core_error.hpp"

namespace quorvel::agent {

// Sends the desktop record (the host's background setting and last update failure, asked once)
// and on success keeps the cloud's id and what was sent; a failure changes nothing.
boost::asio::awaitable<std::expected<std::string, cloud::CloudError>> register_desktop(
    AgentPtr agent);

// The cached desktop id, or a registration's.
boost::asio::awaitable<std::expected<std::string, core::CoreError>> desktop_id(AgentPtr agent);

// "v1/me/vantle-jobs" with "vantle={}" and "active=1" as asked.
std::string vantle_jobs_path(const std::optional<std::string>& vantle_id, bool active);
// {"items": [job records]}.
platform::json::Result<std::vector<cloud::VantleJob>> decode_vantle_job_items(
    std::string_view text);

// The account's jobs, for one Vantle or all, only the active ones when asked.
boost::asio::awaitable<std::expected<std::vector<cloud::VantleJob>, cloud::CloudError>>
fetch_vantle_jobs(std::shared_ptr<cloud::CloudClient> client, std::optional<std::string> vantle_id,
                  bool active);

// True when the job was claimed and its install started; false when not tried because the
// Vantle is busy here; else the claim's failure. A claim answered for another job or another
// Vantle than the one asked for installs nothing.
boost::asio::awaitable<std::expected<bool, core::CoreError>> claim_and_start_job(
    AgentPtr agent, std::string job_id, std::string fingerprint,
    std::optional<std::string> vantle_name);

// Claims a queued job for its paired Vantle: the job as claimed, or none when the Vantle was
// busy (then the agent is poked to try again).
boost::asio::awaitable<std::expected<std::optional<cloud::VantleJob>, core::CoreError>>
start_queued_job(AgentPtr agent, cloud::VantleJob job);

}  // namespace quorvel::agent
