// Jobs that an earlier run of this program claimed and never finished: each is reported to the
// cloud as installed when its Vantle shows the build, else as failed. Settled once per session.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/state.hpp"
#include "cloud/jobs.hpp"
#include "cloud/sync.hpp"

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

}  // namespace quorvel::agent
