// The sync of one Vantle with the cloud: which of the account's games are on it and at which
// versions go up; the cloud's record of the Vantle and the updates it considers due come back,
// and the cloud's id of the Vantle is kept in the known-Vantles file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/library.hpp"
#include "cloud/vantles.hpp"
#include "core_error.hpp"
#include "link/core_link.hpp"
#include "vantle/apps.hpp"
#include "vantle/info.hpp"

namespace quorvel::link {

struct VantleSyncResult {
  cloud::VantleSyncResponse response;
  std::string vantleId;
  std::vector<cloud::SyncedApp> apps;
  std::int64_t readAt = 0;  // when the Vantle's app list had answered, ms since the epoch
};

// Trimmed, then its first `count` characters (code points), then trimmed again.
std::string cut_chars(std::string_view text, std::size_t count);

// Trimmed and lower-cased without regard to the process locale.
std::string normalise_package(std::string_view package);

// The library's games found on the Vantle, in library order; the first Vantle app with a given
// package key wins.
std::vector<cloud::SyncedApp> match_apps_with_library(const std::vector<vantle::VantleApp>& apps,
                                                      const cloud::Library& library);

cloud::VantleSyncBody vantle_sync_body(const vantle::VantleInfo& info,
                                       std::vector<cloud::SyncedApp> apps);

// Resolves the Vantle (a fingerprint, a cloud id or an address text), reads its apps and the
// library, sends the matched games to the cloud and records the cloud's id of the Vantle.
boost::asio::awaitable<std::expected<VantleSyncResult, core::CoreError>> read_vantle_apps(
    CoreLinkPtr core, std::string reference);

}  // namespace quorvel::link
