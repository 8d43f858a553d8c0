// The cloud's desktop API for Vantles: the record of one Vantle that a sync sends (its name,
// model, system and the account's games on it), and what the cloud answers (its record of the
// Vantle and the updates it considers due).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client.hpp"
#include "json/strict_json.hpp"

namespace quorvel::cloud {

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

JsonValue vantle_app_json(const SyncedApp& app);
JsonValue vantle_sync_json(const VantleSyncBody& body);

platform::json::Result<VantleSyncResponse> decode_vantle_sync_response(std::string_view text);

// "v1/desktop/vantles/{}" with the percent-encoded fingerprint.
std::string vantle_sync_path(std::string_view fingerprint);

}  // namespace quorvel::cloud
