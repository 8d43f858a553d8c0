/*
 * Reads and changes two settings for the page: running in the background and starting at login. A
 * set call is parsed in full before anything is applied, then background is saved and passed on to
 * the tray and the agent, and autostart follows. Both commands answer with flags read afresh, so
 * the page sees what holds rather than what it asked for. No state is kept here; Settings, Native
 * and the autostart facility are looked up through the app on each call.
 */
#include "commands/settings_commands.hpp"

#include <string_view>

#include <fmt/format.h>

#include "json/strict_json.hpp"
#include "native.hpp"
#include "settings.hpp"
#include "tray.hpp"

namespace quorvel::app {
namespace {

// Keeps three cases apart: an error for a wrong type, an empty optional for "leave it", and a
// value. {"background": false} gives an optional that holds false, which is a change to make.
std::expected<std::optional<bool>, CommandError> optional_flag(const nlohmann::json& args,
                                                               std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean()) {
    return std::unexpected(invalid_args_error(
        platform::json::invalid_type(platform::json::Value(*it), "a boolean", key)));
  }
  return it->get<bool>();
}

// Whether starting at login is on; a facility that is missing or cannot tell counts as off.
bool autostart_enabled(webshell::App& app) {
  const auto* autostart = app.autostart();
  if (!autostart) return false;
  auto enabled = autostart->is_enabled();
  return enabled && *enabled;
}

std::expected<void, CommandError> change_autostart(webshell::App& app, bool enable) {
  const auto* autostart = app.autostart();
  if (autostart) {
    auto changed = enable ? autostart->enable() : autostart->disable();
    // A change that reported a failure but took effect all the same counts.
    if (changed) return {};
    // After a reported failure the actual state decides. A missing facility, or one that cannot
    // tell, ends in the error below, even for a request to switch off.
    auto now = autostart->is_enabled();
    if (now && *now == enable) return {};
  }
  return std::unexpected(command_error("error", "Starting at login could not be changed."));
}

}  // namespace

std::expected<SettingsSetArgs, CommandError> read_settings_set_args(const nlohmann::json& args) {
  if (args.is_null()) return SettingsSetArgs{};
  if (!args.is_object()) return std::unexpected(invalid_args_error("arguments must be an object"));
  // Only the two known keys are looked at; other keys are ignored.
  SettingsSetArgs out;
  auto background = optional_flag(args, "background");
  if (!background) return std::unexpected(background.error());
  out.background = *background;
  auto autostart = optional_flag(args, "autostart");
  if (!autostart) return std::unexpected(autostart.error());
  out.autostart = *autostart;
  return out;
}

nlohmann::ordered_json SettingsView::to_json() const {
  nlohmann::ordered_json out;
  out["background"] = background;
  out["autostart"] = autostart;
  return out;
}

SettingsView read_settings_flags(webshell::App& app) {
  SettingsView view;
  // Without a Settings state the flag keeps its default, false.
  if (auto settings = app.state<Settings>()) view.background = settings->background();
  view.autostart = autostart_enabled(app);
  return view;
}

CommandResult qv_settings_get(webshell::App& app) {
  return read_settings_flags(app).to_json();
}

CommandResult qv_settings_set(webshell::App& app, const nlohmann::json& raw_args) {
  // {"background": true, "autostart": 1} is refused here as a whole, before background is touched.
  auto args = read_settings_set_args(raw_args);
  if (!args) return std::unexpected(args.error());
  // Tests whether a value was given, not whether it is true.
  if (args->background) {
    auto settings = app.state<Settings>();
    // Saving comes first, so a failed save leaves the tray as it was and does not wake the agent.
    if (!settings || !settings->save_background(*args->background)) {
      return std::unexpected(command_error("error", "That setting could not be saved."));
    }
    set_tray_visible(app, *args->background);
    // The agent's next pass sends the desktop record again with the new setting.
    if (auto native = app.state<Native>()) native->agent->poke_sync_loops();
  }
  if (args->autostart) {
    // A failure here does not undo a background change made above.
    if (auto changed = change_autostart(app, *args->autostart); !changed) {
      return std::unexpected(changed.error());
    }
  }
  return read_settings_flags(app).to_json();
}

// Run::direct uses the third slot and leaves the task slot empty. The lambdas dereference
// context.app, so they need a context with an app.
std::vector<Command> settings_commands() {
  return {
      {"qv_settings_get",
       Run::direct,
       [](const CommandContext& context, const nlohmann::json&) {
         return qv_settings_get(*context.app);
       },
       {}},
      {"qv_settings_set",
       Run::direct,
       [](const CommandContext& context, const nlohmann::json& args) {
         return qv_settings_set(*context.app, args);
       },
       {}},
  };
}

}  // namespace quorvel::app
