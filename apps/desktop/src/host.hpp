// `AppHost`: the application as the core sees it. It keeps nothing of its own: every answer is
// read afresh from the managed states (Settings, LastUpdateFailure, Shell, Log), and an absent
// state gives the operation's default. It also shows the two desktop notifications, an
// install's result and a new build.
#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/job_task.hpp"
#include "core.hpp"
#include "settings.hpp"
#include "shell/shell.hpp"
#include "update/last_update_failure.hpp"

namespace quorvel::app {

inline constexpr std::string_view kNotificationAppName = "app.quorvel.desktop";
inline constexpr std::size_t kFailureMessageChars = 180;

// The stored settings, or none when the program has no Settings state.
std::optional<Stored> stored_settings(webshell::App& app);

// (quietStart, quietEnd) when both are set and below 1440; otherwise (180, 360).
core::QuietWindow quiet_window_of(const std::optional<Stored>& stored);

// hour × 60 + minute of a local time.
std::uint16_t minute_of_day(const std::tm& local);

// The failure's reason as the desktop record writes it.
std::string_view update_failure_reason_word(UpdateFailureReason reason);

struct NotificationText {
  std::string summary;
  std::string body;
  friend bool operator==(const NotificationText&, const NotificationText&) = default;
};

// The texts of an install's result; none for a cancelled install. Names are arguments of the
// fixed templates, never templates themselves.
std::optional<NotificationText> install_result_text(const agent::InstallNotice& notice);
NotificationText new_build_text(const core::NewBuildNotice& notice);

// Runs of white space as one blank, none at either end, cut to `limit` characters with "…".
std::string one_line(std::string_view text, std::size_t limit);

// Whether the main window leaves room for an install's result: it is absent, hidden, or
// minimised. A shown window whose state cannot be read counts as in front. Main thread.
bool result_notification_allowed(webshell::Window* main);

// Shows one notification from the blocking pool and returns at once; a failure is logged.
void spawn_notification(NotificationText text);

// "qv:vantle_apps" with {"vantleId": id}, and "qv:vantles" with null, to the storefront.
void deliver_vantle_apps_event(const AppHandle& app, const std::string& vantle_id);
void deliver_vantles_changed(const AppHandle& app);

class AppHost final : public core::CoreHost {
 public:
  // Holds the application weakly: the application's states hold the agent, which holds this.
  explicit AppHost(const AppHandle& app) : app_(app) {}

  bool background_enabled() override;
  std::optional<core::UpdateFailure> last_update_failure() override;
  core::QuietWindow quiet_window() override;
  std::uint16_t local_minute_of_day() override;
  void deliver_job_event(const agent::JobEvent& event) override;
  void notify_install_result(const agent::InstallNotice& notice) override;
  void notify_new_build(const core::NewBuildNotice& notice) override;
  void vantle_apps_changed(const std::string& vantle_id) override;
  void vantles_changed() override;
  void agent_log(std::string_view message) override;

 private:
  std::weak_ptr<webshell::App> app_;
};

}  // namespace quorvel::app
