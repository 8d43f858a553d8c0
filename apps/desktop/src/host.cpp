/*
 * Answers the core's questions about settings, time and the last failed update, and turns its
 * events into page events, log lines and desktop notifications. AppHost locks its weak pointer in
 * each call that needs the application, and an application already gone gives a default or no
 * action. The free functions hold the decisions and texts; the methods fetch state and hand it to
 * them. An install's result passes through the main thread and then the blocking pool, a new
 * build's goes straight to the pool.
 */
#include "host.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "log.hpp"
#include "notify/notify.hpp"
#include "runtime/runtime.hpp"
#include "shell/page_events.hpp"
#include "text/utf8.hpp"

namespace quorvel::app {
namespace {

namespace text = platform::text;

constexpr core::QuietWindow kDefaultQuietWindow{180, 360};
constexpr std::uint32_t kMinutesPerDay = 1440;

// The trimmed text, or none when nothing is left.
std::optional<std::string> trimmed(std::string_view value) {
  std::string_view t = text::trim_space(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A name that is absent or only white space gives the same general words, so a sentence built from
// it still reads whole.
std::string vantle_name(const std::optional<std::string>& name) {
  if (name) {
    if (auto t = trimmed(*name)) return *t;
  }
  return "your Vantle";
}

// Joins the lambdas into one callable for std::visit; an outcome with no matching lambda then
// fails to compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

std::optional<Stored> stored_settings(webshell::App& app) {
  auto settings = app.state<Settings>();
  if (!settings) return std::nullopt;
  return settings->snapshot();
}

core::QuietWindow quiet_window_of(const std::optional<Stored>& stored) {
  if (!stored || !stored->quiet_start || !stored->quiet_end) return kDefaultQuietWindow;
  const auto start = static_cast<std::uint32_t>(*stored->quiet_start);
  const auto end = static_cast<std::uint32_t>(*stored->quiet_end);
  // A stored -1 has become 4294967295 by now and fails this check, which comes before the
  // narrowing to 16 bits so that 65546 cannot wrap to minute 10. One bad bound discards both: 1380
  // with 1440 gives 180 and 360.
  if (start >= kMinutesPerDay || end >= kMinutesPerDay) return kDefaultQuietWindow;
  return {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(end)};
}

std::uint16_t minute_of_day(const std::tm& local) {
  return static_cast<std::uint16_t>(local.tm_hour * 60 + local.tm_min);
}

std::string_view update_failure_reason_word(UpdateFailureReason reason) {
  return platform::updater::failure_reason_word(reason);
}

// White space is only remembered, then written as one blank before the next visible character,
// which leaves none at either end: " a \n b " gives "a b". The limit counts characters after this
// folding, and the "…" comes on top of it, so a cut text is one character longer than the limit.
// Bytes that are not valid UTF-8 are copied as they stand.
std::string one_line(std::string_view value, std::size_t limit) {
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < value.size();) {
    const text::Utf8Char c = text::decode_utf8(value, i);
    if (c.valid && text::is_unicode_space(c.cp)) {
      blank = !out.empty();
    } else {
      if (blank) out += ' ';
      blank = false;
      out.append(value.substr(i, c.size));
    }
    i += c.size;
  }
  std::string_view head = text::first_chars(out, limit);
  if (head.size() == out.size()) return out;
  return std::string(head) + "…";
}

std::optional<NotificationText> install_result_text(const agent::InstallNotice& notice) {
  const std::string game = trimmed(notice.game).value_or("A game");
  const std::string vantle = vantle_name(notice.vantle);
  using Notice = agent::InstallNotice;
  return std::visit(
      Overloaded{
          [&](const Notice::Installed&) -> std::optional<NotificationText> {
            return NotificationText{fmt::format("{} is on {}", game, vantle),
                                    "Installed and ready to play."};
          },
          [&](const Notice::NeedsRemoval&) -> std::optional<NotificationText> {
            return NotificationText{
                fmt::format("{} was not installed", game),
                fmt::format("This version can only go on {} if the game is removed first, which "
                            "deletes its saved data. Open Quorvel to decide.",
                            vantle)};
          },
          [&](const Notice::Failed& failed) -> std::optional<NotificationText> {
            // A failure's message may hold line breaks, so it is folded to one line and cut to 180
            // characters; the names are only trimmed.
            return NotificationText{fmt::format("{} was not installed on {}", game, vantle),
                                    one_line(failed.message, kFailureMessageChars)};
          },
          [&](const Notice::Cancelled&) -> std::optional<NotificationText> { return std::nullopt; },
      },
      notice.outcome);
}

NotificationText new_build_text(const core::NewBuildNotice& notice) {
  const auto game = trimmed(notice.game);
  const auto version = notice.version ? trimmed(*notice.version) : std::nullopt;
  NotificationText out;
  if (game && version) {
    out.summary = fmt::format("{} {} is ready", *game, *version);
  } else if (game) {
    out.summary = fmt::format("A new build of {} is ready", *game);
  } else {
    // A version without a usable game name is left out of the text.
    out.summary = "A new build of a game is ready";
  }
  out.body = fmt::format("It can be installed on {}. Open Quorvel to update it.",
                         vantle_name(notice.vantle));
  return out;
}

bool result_notification_allowed(webshell::Window* main) {
  if (!main || !main->visible()) return true;
  return main->minimized().value_or(false);
}

void spawn_notification(NotificationText content) {
  // The closure owns the texts, since the pool may run it after the caller has returned.
  platform::blocking_pool().post([content = std::move(content)] {
    auto shown = platform::notify::show_notification(
        {std::string(kNotificationAppName), content.summary, content.body});
    if (!shown)
      app_log("app", fmt::format("a desktop notification was not shown: {}", shown.error()));
  });
}

void deliver_vantle_apps_event(const AppHandle& app, const std::string& vantle_id) {
  if (!app) return;
  nlohmann::ordered_json payload;
  payload["vantleId"] = vantle_id;
  deliver_page_event(app, app->state<Shell>(), "qv:vantle_apps", std::move(payload));
}

void deliver_vantles_changed(const AppHandle& app) {
  if (!app) return;
  deliver_page_event(app, app->state<Shell>(), "qv:vantles", nlohmann::ordered_json(nullptr));
}

// ---- AppHost ------------------------------------------------------------------------------------

bool AppHost::background_enabled() {
  auto app = app_.lock();
  if (!app) return false;
  auto stored = stored_settings(*app);
  return stored && stored->background;
}

std::optional<core::UpdateFailure> AppHost::last_update_failure() {
  auto app = app_.lock();
  if (!app) return std::nullopt;
  auto state = app->state<LastUpdateFailure>();
  if (!state) return std::nullopt;
  auto failure = read_last_update_failure(*state);
  if (!failure) return std::nullopt;
  return core::UpdateFailure{std::string(update_failure_reason_word(failure->reason)),
                             failure->version};
}

core::QuietWindow AppHost::quiet_window() {
  auto app = app_.lock();
  // An application already gone passes none on, which quiet_window_of answers with 180 and 360.
  return quiet_window_of(app ? stored_settings(*app) : std::nullopt);
}

std::uint16_t AppHost::local_minute_of_day() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // A time that cannot be converted counts as minute 0, midnight.
  if (!::localtime_r(&now, &local)) return 0;
  return minute_of_day(local);
}

void AppHost::deliver_job_event(const agent::JobEvent& event) {
  auto app = app_.lock();
  if (!app) return;
  deliver_page_event(app, app->state<Shell>(), "qv:job", agent::job_event_payload(event));
}

void AppHost::notify_install_result(const agent::InstallNotice& notice) {
  // The text is made first, so a cancelled install ends here and posts nothing to the main thread.
  auto content = install_result_text(notice);
  if (!content) return;
  // The posted closure holds this strong pointer, so the application stays alive until the main
  // thread has looked at its window.
  auto app = app_.lock();
  if (!app) return;
  // The window is looked at on the main thread; the notification itself goes to the pool.
  webshell::post_to_main([app, content = std::move(*content)]() mutable {
    if (result_notification_allowed(main_window(*app))) spawn_notification(std::move(content));
  });
}

// Needs neither the application nor its window: the notification is sent whatever is in front.
void AppHost::notify_new_build(const core::NewBuildNotice& notice) {
  spawn_notification(new_build_text(notice));
}

void AppHost::vantle_apps_changed(const std::string& vantle_id) {
  deliver_vantle_apps_event(app_.lock(), vantle_id);
}

void AppHost::vantles_changed() {
  deliver_vantles_changed(app_.lock());
}

// Writes to the application's own Log state rather than through app_log; without that state the
// message is dropped.
void AppHost::agent_log(std::string_view message) {
  auto app = app_.lock();
  if (!app) return;
  if (auto log = app->state<Log>()) write_log_line(*log, "agent", message);
}

}  // namespace quorvel::app
