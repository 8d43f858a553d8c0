#include "commands/settings_commands.hpp"

#include <string_view>

#include <fmt/format.h>

#include "platform/json/strict_json.hpp"
#include "settings.hpp"
#include "tray.hpp"

namespace quorvel::app {
namespace {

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
    auto now = autostart->is_enabled();
    if (now && *now == enable) return {};
  }
  return std::unexpected(command_error("error", "Starting at login could not be changed."));
}

}  // namespace

std::expected<SettingsSetArgs, CommandError> read_settings_set_args(const nlohmann::json& args) {
  if (args.is_null()) return SettingsSetArgs{};
  if (!args.is_object()) return std::unexpected(invalid_args_error("arguments must be an object"));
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
  if (auto settings = app.state<Settings>()) view.background = settings->background();
  view.autostart = autostart_enabled(app);
  return view;
}

void qv_settings_get(webshell::App& app, CommandCall& call) {
  call.resolver.ok(read_settings_flags(app).to_json());
}

void qv_settings_set(webshell::App& app, CommandCall& call) {
  auto args = read_settings_set_args(call.args);
  if (!args) return call.resolver.fail(args.error());
  if (args->background) {
    auto settings = app.state<Settings>();
    if (!settings || !settings->save_background(*args->background)) {
      return call.resolver.fail(command_error("error", "That setting could not be saved."));
    }
    set_tray_visible(app, *args->background);
    // The background agent, once there is one, is woken here to take up the new setting.
  }
  if (args->autostart) {
    if (auto changed = change_autostart(app, *args->autostart); !changed) {
      return call.resolver.fail(changed.error());
    }
  }
  call.resolver.ok(read_settings_flags(app).to_json());
}

bool settings_command(webshell::App& app, CommandCall& call) {
  if (call.command == "qv_settings_get") {
    qv_settings_get(app, call);
  } else if (call.command == "qv_settings_set") {
    qv_settings_set(app, call);
  } else {
    return false;
  }
  return true;
}

}  // namespace quorvel::app
