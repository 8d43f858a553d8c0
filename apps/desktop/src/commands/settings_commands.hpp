// The storefront's settings commands, qv_settings_get and qv_settings_set, both run directly on
// the main thread.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

// {"background", "autostart"}; null or absent leaves a setting as it is.
struct SettingsSetArgs {
  std::optional<bool> background;
  std::optional<bool> autostart;
};

// Null reads as {}; anything else but an object, or a value that is neither a boolean nor null,
// is refused with "invalid_args".
std::expected<SettingsSetArgs, CommandError> read_settings_set_args(const nlohmann::json& args);

// The answer of both commands, {"background", "autostart"} in this order.
struct SettingsView {
  bool background = false;
  bool autostart = false;

  nlohmann::ordered_json to_json() const;
};

// The background setting in memory and whether starting at login is on (false when the
// facility cannot tell).
SettingsView read_settings_flags(webshell::App& app);

CommandResult qv_settings_get(webshell::App& app);
CommandResult qv_settings_set(webshell::App& app, const nlohmann::json& args);

std::vector<Command> settings_commands();

}  // namespace quorvel::app
