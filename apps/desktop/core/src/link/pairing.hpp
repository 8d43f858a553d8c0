// The cloud's side of pairing: a Vantle just paired is remembered in the known list and synced.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core_error.hpp"
#include "link/core_link.hpp"
#include "vantle/info.hpp"
#include "vantle/known.hpp"

namespace quorvel::link {

struct RememberedVantle {
  vantle::KnownVantleView view;
  std::optional<core::CoreError> sync_error;  // the cloud sync's failure; never fails the pairing
};

// Records the probe in the known list, syncs the Vantle with the cloud, and answers the entry.
boost::asio::awaitable<std::expected<RememberedVantle, core::CoreError>> remember_vantle(
    CoreLinkPtr core, std::string fingerprint, vantle::ProbeHit hit);

}  // namespace quorvel::link
