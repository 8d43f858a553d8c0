/*
 * Checks for, downloads and installs updates, and reports each phase to the page. self_update_task
 * sleeps and runs a round at each interval; a round asks may_install_now, checks for an update,
 * asks again for that version and then installs it. The install path delivers events through the
 * hooks, and at the end either restarts in place or exits with RELAUNCH_HIDDEN set. A failure is
 * recorded in LastUpdateFailure, which later rounds read so as not to try the same version again.
 */
#include "update/self_update.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "app.hpp"
#include "await_on_main.hpp"
#include "host.hpp"
#include "log.hpp"
#include "native.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "settings.hpp"
#include "shell/page_events.hpp"
#include "test_hooks.hpp"
#include "update/updater_config.hpp"

namespace quorvel::app {
namespace {

namespace updater = platform::updater;
constexpr std::string_view kLogTag = "update";

std::expected<std::shared_ptr<updater::Updater>, updater::Error> make_updater(
    const webshell::App& app, const std::string& version) {
  const auto* settings = app.updater();
  if (!settings) {
    return std::unexpected(updater::Error{updater::ErrorKind::settings, "no update facility", {}});
  }
  return updater::Updater::create(updater_config(*settings, version));
}

std::string running_version(const webshell::App& app) {
  auto shell = app.state<Shell>();
  return shell ? shell->version : std::string();
}

// _Exit runs no destructors and no exit handlers, so the open output streams are flushed by hand
// first.
[[noreturn]] void exit_now() {
  std::fflush(nullptr);
  std::_Exit(0);
}

// The program has been asked to start again; the command's page goes with it, so nothing is
// ever answered.
boost::asio::awaitable<void> wait_for_the_end() {
  for (;;) co_await platform::sleep_for(std::chrono::hours(24));
}

// Logs, records and announces a failed install; answers the command's error.
CommandError fail_install(webshell::App& app, const SelfUpdateHooks& hooks,
                          const std::string& version, const updater::Error& error) {
  const UpdateFailureReason reason = updater::failure_reason(error);
  app_log(kLogTag, fmt::format("could not install {}: {} ({})", version,
                               update_failure_reason_word(reason), error.description));
  // Recorded before the event goes out, so whoever reads the state on hearing of the failure finds
  // it there.
  if (auto state = app.state<LastUpdateFailure>())
    record_update_failure(*state, UpdateFailure{reason, version});
  hooks.deliver(UpdateEvent{UpdatePhase::failed, std::nullopt, reason});
  return update_install_error();
}

bool background_setting(webshell::App& app) {
  auto settings = app.state<Settings>();
  // Missing settings count as off, so no unattended install happens without them.
  return settings && settings->background();
}

bool no_claimed_jobs(webshell::App& app) {
  auto native = app.state<Native>();
  // Without the native state there is no agent that could hold a job.
  if (!native) return true;
  return native->agent->state.with(
      [](const agent::AgentState& s) { return s.claimed_jobs.empty(); });
}

bool failed_before(webshell::App& app, const std::optional<std::string>& version) {
  auto state = app.state<LastUpdateFailure>();
  if (!state) return false;
  auto failure = read_last_update_failure(*state);
  // Only the last failure is kept: with 1.5.0 recorded, 1.5.0 is refused and 1.5.1 may go ahead.
  return failure && failure->version == version.value_or(std::string());
}

// Permission is asked twice. The first time spares the network request; the second knows the
// version, and also catches a window opened or a job claimed while the check ran.
boost::asio::awaitable<void> self_update_round(AppHandle app) {
  const bool may_look = co_await may_install_now(app, std::nullopt);
  if (!may_look) co_return;
  auto update = co_await check_for_update(app);
  if (!update || !*update) co_return;
  const std::string version = (*update)->version;
  const bool may_install = co_await may_install_now(app, version);
  if (!may_install) co_return;
  app_log(kLogTag, fmt::format("installing {} behind a hidden window", version));
  (void)co_await download_and_install_update(std::move(**update), app, true);
}

}  // namespace

std::string_view update_phase_word(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::downloading:
      return "downloading";
    case UpdatePhase::installing:
      return "installing";
    case UpdatePhase::restarting:
      return "restarting";
    case UpdatePhase::failed:
      break;
  }
  return "failed";
}

nlohmann::ordered_json update_event_json(const UpdateEvent& event) {
  nlohmann::ordered_json out;
  out["phase"] = update_phase_word(event.phase);
  // An absent value is written as null, so the three keys are there in each event: half a download
  // gives {"phase":"downloading","progress":0.5,"reason":null}.
  out["progress"] = event.progress ? nlohmann::ordered_json(*event.progress) : nullptr;
  out["reason"] =
      event.reason ? nlohmann::ordered_json(update_failure_reason_word(*event.reason)) : nullptr;
  return out;
}

std::optional<double> DownloadProgress::add(std::size_t chunk, std::optional<std::uint64_t> total) {
  // The chunk is counted even when the total is unknown, so a total that comes later is set
  // against all the bytes so far.
  received_ += chunk;
  if (!total || *total == 0) return std::nullopt;
  const double share =
      received_ >= *total ? 1.0 : static_cast<double>(received_) / static_cast<double>(*total);
  // Limits events to one for each whole percent: of 1000 bytes, 505 answers 0.505, and 509 then
  // answers nothing because both are 50 percent.
  const int percent = static_cast<int>(share * 100.0);
  if (percent == last_percent_) return std::nullopt;
  last_percent_ = percent;
  return share;
}

SelfUpdateHooks default_self_update_hooks(const AppHandle& app) {
  // The hooks hold the application weakly, since a copy may outlive it; each hook takes a strong
  // handle only for its own call.
  std::weak_ptr<webshell::App> weak = app;
  SelfUpdateHooks hooks;
  hooks.deliver = [weak](const UpdateEvent& event) { deliver_update_event(weak.lock(), event); };
  hooks.window_hidden = [weak] { return is_main_window_hidden(weak.lock()); };
  hooks.restart_in_place = [weak] {
    auto locked = weak.lock();
    return locked && locked->restart_in_place();
  };
  hooks.exit = [weak] {
    // The answer says whether the exit was posted to the main thread, not that it has happened.
    return webshell::post_to_main([weak] {
      if (auto locked = weak.lock()) locked->exit();
    });
  };
  if (auto delay = self_update_delay()) hooks.first_check = hooks.interval = *delay;
  return hooks;
}

SelfUpdateHooks self_update_hooks(const AppHandle& app) {
  if (app) {
    // Hooks registered with the application take the place of the defaults.
    if (auto hooks = app->state<SelfUpdateHooks>()) return *hooks;
  }
  return default_self_update_hooks(app);
}

CommandError update_check_error() {
  return command_error("error", "Quorvel could not check for a newer version.");
}

CommandError update_install_error() {
  return command_error("error", "The update could not be installed.");
}

boost::asio::awaitable<std::expected<std::optional<updater::PendingUpdate>, CommandError>>
check_for_update(AppHandle app) {
  auto made = make_updater(*app, running_version(*app));
  if (!made) co_return std::unexpected(update_check_error());
  std::shared_ptr<updater::Updater> u = *made;
  auto update = co_await u->check();
  if (!update) co_return std::unexpected(update_check_error());
  co_return std::move(*update);
}

boost::asio::awaitable<std::expected<void, CommandError>> download_and_install_update(
    updater::PendingUpdate update, AppHandle app, bool background) {
  const SelfUpdateHooks hooks = self_update_hooks(app);
  // Copied now because `update` is moved into the download below, and a failure report still needs
  // the version.
  const std::string version = update.version;
  hooks.deliver(UpdateEvent{UpdatePhase::downloading, std::nullopt, std::nullopt});

  auto made = make_updater(*app, running_version(*app));
  if (!made) co_return std::unexpected(fail_install(*app, hooks, version, made.error()));
  std::shared_ptr<updater::Updater> u = *made;

  // The callbacks run on the connection's strand, one after another.
  auto progress = std::make_shared<DownloadProgress>();
  auto on_chunk = [progress, deliver = hooks.deliver](std::size_t n,
                                                      std::optional<std::uint64_t> total) {
    if (auto share = progress->add(n, total))
      deliver(UpdateEvent{UpdatePhase::downloading, share, std::nullopt});
  };
  auto on_finished = [deliver = hooks.deliver] {
    deliver(UpdateEvent{UpdatePhase::installing, std::nullopt, std::nullopt});
  };
  const std::filesystem::path executable =
      hooks.executable.empty() ? std::filesystem::path(app->executable()) : hooks.executable;
  auto installed =
      co_await u->download_and_install(std::move(update), executable, on_chunk, on_finished);
  if (!installed) co_return std::unexpected(fail_install(*app, hooks, version, installed.error()));

  hooks.deliver(UpdateEvent{UpdatePhase::restarting, std::nullopt, std::nullopt});
  // The window is looked at again because it may have been opened during the download. An update
  // that is not in the background skips the question and restarts in place.
  bool relaunch_hidden = false;
  if (background) relaunch_hidden = co_await hooks.window_hidden();
  if (!relaunch_hidden) {
    // A refused restart ends the process; an accepted one never returns to the caller.
    if (!hooks.restart_in_place()) exit_now();
    co_await wait_for_the_end();
  }
  // Set before the exit is asked for, so the flag is in place by the time the program ends. Only
  // this hidden path can return success.
  RELAUNCH_HIDDEN.exchange(true);
  if (!hooks.exit()) exit_now();
  co_return std::expected<void, CommandError>{};
}

void deliver_update_event(const AppHandle& app, const UpdateEvent& event) {
  if (!app) return;
  // Without a managed Shell the handle is null, and deliver_page_event drops the event.
  deliver_page_event(app, app->state<Shell>(), "qv:update", update_event_json(event));
}

boost::asio::awaitable<bool> is_main_window_hidden(AppHandle app) {
  if (!app) co_return true;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such a temporary twice,
  // and with it the application handle it holds.
  std::function<bool()> look = [app] {
    const webshell::Window* main = main_window(*app);
    return main != nullptr && main->visible();
  };
  auto visible = co_await await_on_main<bool>(std::move(look));
  // A missing window, or no answer from the main thread, counts as hidden.
  co_return !visible.value_or(false);
}

// The setting and the jobs are tested first, as they need no wait; the default window test has to
// hop to the main thread. The failure record is read last, after that wait, so it is current.
boost::asio::awaitable<bool> may_install_now(AppHandle app, std::optional<std::string> version) {
  // Each lock is taken and released in turn, never two together.
  if (!background_setting(*app)) co_return false;
  if (!no_claimed_jobs(*app)) co_return false;
  const SelfUpdateHooks hooks = self_update_hooks(app);
  const bool hidden = co_await hooks.window_hidden();
  if (!hidden) co_return false;
  const bool failed = failed_before(*app, version);
  co_return !failed;
}

void record_update_failure(LastUpdateFailure& state, UpdateFailure failure) {
  std::lock_guard lock(state.mutex);
  state.failure = std::move(failure);
}

// Holds the application weakly while it sleeps, so a waiting task does not keep it alive; the task
// ends at the first wake after the application is gone. The hooks are read once here, so the two
// waits stay fixed for the life of the task.
boost::asio::awaitable<void> self_update_task(std::weak_ptr<webshell::App> weak) {
  SelfUpdateHooks hooks;
  if (auto app = weak.lock()) {
    hooks = self_update_hooks(app);
  } else {
    co_return;
  }
  co_await platform::sleep_for(hooks.first_check);
  for (;;) {
    if (auto app = weak.lock()) {
      // The strong handle moves into the round and is gone before the next sleep.
      co_await self_update_round(std::move(app));
    } else {
      co_return;
    }
    // The interval counts from the end of a round, so rounds of one task do not overlap.
    co_await platform::sleep_for(hooks.interval);
  }
}

void spawn_self_update_task(const AppHandle& app) {
  platform::spawn(platform::runtime_executor(), self_update_task(app), "self_update_task");
}

}  // namespace quorvel::app
