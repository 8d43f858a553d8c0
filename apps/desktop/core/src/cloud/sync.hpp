// The sync of one Vantle with the cloud: which of the account's games are on it and at which
// versions go up; the cloud's record of the Vantle and the updates it considers due come back,
// and the cloud's id of the Vantle is kept in the known-Vantles file.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/library.hpp"
#include "core_error.hpp"
#include "json/strict_json.hpp"
#include "vantle/apps.hpp"
#include "vantle/info.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::cloud {

// The parts of the core that the Vantle-side cloud operations reach: the cloud client and the
// Vantle link's context.
struct CoreLink {
  std::shared_ptr<CloudClient> cloud;
  vantle::ContextPtr vantle;
};
using CoreLinkPtr = std::shared_ptr<const CoreLink>;

struct SyncedApp {
  std::string appId;
  std::optional<std::int64_t> versionCode;
  std::optional<std::string> versionName;
  friend bool operator==(const SyncedApp&, const SyncedApp&) = default;
};

struct VantleSyncBody {
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  std::optional<std::string> vantleInfoHash;
  std::vector<SyncedApp> apps;
  friend bool operator==(const VantleSyncBody&, const VantleSyncBody&) = default;
};

// The cloud's record of a Vantle.
struct Vantle {
  std::string id;
  std::string name;
  std::string fingerprint;
  std::optional<std::string> model;
  std::optional<std::string> os;
  std::vector<JsonValue> reach;  // as received
  bool autoUpdate = false;
  std::optional<std::int64_t> lastSyncedAt;
  std::int64_t createdAt = 0;
  friend bool operator==(const Vantle&, const Vantle&) = default;
};

struct VantleUpdateDue {
  std::string appId;
  std::string buildId;
  std::string versionName;
  std::int64_t versionCode = 0;
  std::string channelSlug;
  friend bool operator==(const VantleUpdateDue&, const VantleUpdateDue&) = default;
};

struct VantleSyncResponse {
  Vantle vantle;
  std::vector<VantleUpdateDue> due;
  friend bool operator==(const VantleSyncResponse&, const VantleSyncResponse&) = default;
};

struct VantleSyncResult {
  VantleSyncResponse response;
  std::string vantleId;
  std::vector<SyncedApp> apps;
  std::int64_t readAt = 0;  // when the Vantle's app list had answered, ms since the epoch
};

// Trimmed, then its first `count` characters (code points), then trimmed again.
std::string cut_chars(std::string_view text, std::size_t count);

// Trimmed and lower-cased without regard to the process locale.
std::string normalise_package(std::string_view package);

// The library's games found on the Vantle, in library order; the first Vantle app with a given
// package key wins.
std::vector<SyncedApp> match_apps_with_library(const std::vector<vantle::VantleApp>& apps,
                                               const Library& library);

VantleSyncBody vantle_sync_body(const vantle::VantleInfo& info, std::vector<SyncedApp> apps);

JsonValue vantle_app_json(const SyncedApp& app);
JsonValue vantle_sync_json(const VantleSyncBody& body);

platform::json::Result<VantleSyncResponse> decode_vantle_sync_response(std::string_view text);

// "v1/desktop/vantles/{}" with the percent-encoded fingerprint.
std::string vantle_sync_path(std::string_view fingerprint);

// Resolves the Vantle (a fingerprint, a cloud id or an address text), reads its apps and the
// library, sends the matched games to the cloud and records the cloud's id of the Vantle.
boost::asio::awaitable<std::expected<VantleSyncResult, core::CoreError>> read_vantle_apps(
    CoreLinkPtr core, std::string reference);

}  // namespace quorvel::cloud
