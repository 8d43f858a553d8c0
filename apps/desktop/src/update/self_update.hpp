// Self-update as the program drives it: checking the feed, downloading and installing with
// "qv:update" events for the page, classifying and remembering a failed install, and the
// background task that updates a hidden, idle program and brings it back hidden.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_error.hpp"
#include "shell/shell.hpp"
#include "update/last_update_failure.hpp"
#include "updater/updater.hpp"

namespace quorvel::app {

enum class UpdatePhase { downloading, installing, restarting, failed };

std::string_view update_phase_word(UpdatePhase phase);

// The payload of "qv:update".
struct UpdateEvent {
  UpdatePhase phase = UpdatePhase::downloading;
  std::optional<double> progress;
  std::optional<UpdateFailureReason> reason;

  friend bool operator==(const UpdateEvent&, const UpdateEvent&) = default;
};

// {"phase", "progress", "reason"}, absent values as null.
nlohmann::ordered_json update_event_json(const UpdateEvent& event);

// Turns the download's chunks into progress shares, at most one per whole percent and none
// for 0 percent; nothing at all when the answer announced no length (or a length of 0).
class DownloadProgress {
 public:
  // The exact share to announce after this chunk, or none.
  std::optional<double> add(std::size_t chunk, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  int last_percent_ = 0;
};

inline constexpr std::chrono::seconds kFirstUpdateCheck{300};
inline constexpr std::chrono::seconds kUpdateCheckInterval{3600};

// What self-update asks of the window system and the event loop, and its timings. The program
// uses default_self_update_hooks(); a test registers its own as a managed state of the
// application, and self_update_hooks() then answers those.
struct SelfUpdateHooks {
  std::function<void(const UpdateEvent&)> deliver;
  // True when the main window is absent, hidden or cannot be read.
  std::function<boost::asio::awaitable<bool>()> window_hidden;
  // Ask the event loop to end and the program to start again with its own arguments; false
  // when the request could not be posted.
  std::function<bool()> restart_in_place;
  // Ask the event loop to end; false when the request could not be posted.
  std::function<bool()> exit;
  // The file an update replaces; empty: the program's own executable.
  std::filesystem::path executable;
  std::chrono::steady_clock::duration first_check = kFirstUpdateCheck;
  std::chrono::steady_clock::duration interval = kUpdateCheckInterval;
};

SelfUpdateHooks default_self_update_hooks(const AppHandle& app);
SelfUpdateHooks self_update_hooks(const AppHandle& app);

// "error", "Quorvel could not check for a newer version."
CommandError update_check_error();
// "error", "The update could not be installed."
CommandError update_install_error();

// The feed's newer version, or none; any failure (no update facility, an updater that cannot
// be built, a feed that cannot be read) is update_check_error(). Logs nothing.
boost::asio::awaitable<std::expected<std::optional<platform::updater::PendingUpdate>, CommandError>>
check_for_update(AppHandle app);

// Downloads, verifies and installs `update` with "qv:update" events. In the foreground (or
// with the window shown) it then restarts the program in place and does not come back; in the
// background it raises RELAUNCH_HIDDEN, asks the program to exit and succeeds. A failure is
// logged, recorded in LastUpdateFailure, announced and answered as update_install_error().
boost::asio::awaitable<std::expected<void, CommandError>> download_and_install_update(
    platform::updater::PendingUpdate update, AppHandle app, bool background);

// Sends "qv:update" to the storefront, or drops it when the main web view shows none of its
// routes. Any thread.
void deliver_update_event(const AppHandle& app, const UpdateEvent& event);

// Reads the main window's visibility on the main thread; true without a window or when it
// cannot be read.
boost::asio::awaitable<bool> is_main_window_hidden(AppHandle app);

// Whether the background may install now: the background setting is on, no job claimed by
// this process is still being installed, the main window is hidden, and `version` (when given)
// is not the one whose install last failed.
boost::asio::awaitable<bool> may_install_now(AppHandle app, std::optional<std::string> version);

// Replaces the recorded failure.
void record_update_failure(LastUpdateFailure& state, UpdateFailure failure);

// The background task: a first look `first_check` after start, then one every `interval`.
// Ends only when the application is gone.
boost::asio::awaitable<void> self_update_task(std::weak_ptr<webshell::App> app);
void spawn_self_update_task(const AppHandle& app);

}  // namespace quorvel::app
