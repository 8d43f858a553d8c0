// The sync of one paired Vantle inside an agent pass: what is on it goes to the cloud, its next
// sync is set (sooner when the cloud keeps its games updated), and failures in a row back off.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/state.hpp"

namespace quorvel::agent {

// Syncs the Vantle and schedules the next sync; true when an auto-update job was queued.
boost::asio::awaitable<bool> sync_paired_vantle(AgentPtr agent, std::string fingerprint,
                                                std::optional<std::string> name);

}  // namespace quorvel::agent
