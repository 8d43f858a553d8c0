// The commands that act on the games of one Vantle: qv_vantle_apps (the Vantle synced with the
// cloud, its library games answered), qv_launch, qv_stop and qv_remove (the last only after the
// user confirmed, then the Vantle synced again and the page told).
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "link/sync.hpp"

namespace quorvel::app {

struct VantleAndAppArgs {
  std::string vantleId;
  std::string appId;
};

// "vantleId", which must be a ULID.
std::expected<std::string, CommandError> parse_vantle_args(const nlohmann::json& args);
// "vantleId" then "appId", each a ULID; the first failure is the answer.
std::expected<VantleAndAppArgs, CommandError> parse_vantle_and_app_args(const nlohmann::json& args);

// {"vantleId", "readAt", "items": [{"appId", "versionCode", "versionName"}]}, in the sync's order.
nlohmann::ordered_json vantle_apps_view(const link::VantleSyncResult& synced);

std::vector<Command> game_commands();

}  // namespace quorvel::app
