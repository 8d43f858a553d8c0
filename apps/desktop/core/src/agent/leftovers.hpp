// What an earlier run of this program left behind. Jobs it claimed and never finished: each is
// reported to the cloud as installed when its Vantle shows the build, else as failed; settled
// once per session. Files of the artifact cache: cleared at the agent's start.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/artifacts.hpp"
#include "agent/state.hpp"
#include "cloud/jobs.hpp"
#include "link/sync.hpp"

namespace quorvel::agent {

// Claimed by this desktop, still "claimed", "downloading" or "installing", and not one of this
// run's own claims.
bool is_leftover(const cloud::VantleJob& job, const std::string& desktop_id,
                 const std::set<std::string>& claimed_here);

// Whether the Vantle's games show the job's build.
bool job_landed(const cloud::VantleJob& job, const std::vector<cloud::SyncedApp>& apps);

// Reports every leftover of the list, then marks leftovers settled (unless the session was
// reset meanwhile, or there is no desktop id).
boost::asio::awaitable<void> settle_leftovers(AgentPtr agent, std::vector<cloud::VantleJob> jobs);

// A kept artifact (one a "needs removal" left for a retry) that was not used for this long goes.
inline constexpr std::chrono::hours kKeptArtifactAge{24};

// Blocking. Removes from the artifacts folder every ".part" file (a download that a crash cut
// short) and every kept artifact last written before `older_than`, both told by the folder's
// naming, unless a job holds their build's lock (a download or an install is using it). Anything
// else, and every failure, is left alone.
void remove_artifact_leftovers(const std::filesystem::path& folder, BuildLocks& locks,
                               std::filesystem::file_time_type older_than);

// remove_artifact_leftovers of the core's artifact cache on the blocking pool, for kept artifacts
// older than kKeptArtifactAge.
boost::asio::awaitable<void> clear_artifact_leftovers(AgentPtr agent);

}  // namespace quorvel::agent
