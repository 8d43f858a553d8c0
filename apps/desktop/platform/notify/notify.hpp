// Desktop notifications through the freedesktop Notifications service on the session bus.
// Every call blocks until the service answers: run it on the blocking pool, never on the main
// thread or a runtime worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::notify {

inline constexpr std::string_view kService = "org.freedesktop.Notifications";
inline constexpr std::string_view kObjectPath = "/org/freedesktop/Notifications";

struct Notification {
  std::string app_name;
  std::string summary;  // plain text for the service
  std::string body;     // plain text here; escaped below when the service reads markup
};

// The text with "&", "<", ">", "'" and '"' written as entities, so a service that reads body
// markup shows it as written.
std::string escape_markup(std::string_view text);

// Whether the service's capabilities say it reads markup in the body.
bool reads_body_markup(const std::vector<std::string>& capabilities);

// Sends one notification with the service's defaults for everything else (no icon, no
// actions, default urgency and time-out). The body is escaped unless the service says it
// shows the body as plain text; texts that are not UTF-8 are repaired first. Answers the
// service's id for the notification, or why it could not be shown (no session bus, no
// service, a refused call); `limit` bounds each of the two calls to the service.
std::expected<std::uint32_t, std::string> show_notification(
    const Notification& notification,
    std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

}  // namespace quorvel::platform::notify
