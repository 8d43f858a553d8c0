#include "agent/vantle_sync.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agent/claims.hpp"
#include "agent/update_watch.hpp"
#include "cloud/jobs.hpp"
#include "core_error.hpp"
#include "link/jobs.hpp"
#include "link/sync.hpp"
#include "runtime/runtime.hpp"
#include "text/utf8.hpp"
#include "vantle/known.hpp"

namespace quorvel::agent {

namespace {

constexpr std::uint16_t kMinutesPerDay = 24 * 60;

std::uint32_t failures_so_far(Agent& agent, const std::string& fingerprint) {
  return agent.state.with([&](AgentState& s) -> std::uint32_t {
    auto it = s.vantle_sync.find(fingerprint);
    return it == s.vantle_sync.end() ? 0 : it->second.failures;
  });
}

// What one Vantle's sync hands to its auto-update or announcement step.
struct Synced {
  std::string fingerprint;
  std::optional<std::string> name;
  std::string shown;  // the name in log lines
  std::string vantle_id;
  std::string user_id;
};

// Auto-update on: each due update of a game in the library is queued once while the program
// runs, a web game at once and any other in the quiet hours.
boost::asio::awaitable<bool> queue_due_updates(AgentPtr agent, Synced vantle,
                                               std::vector<cloud::VantleUpdateDue> due) {
  auto library = co_await cloud::request_library(agent->core->cloud, cloud::library_path());
  if (!library) {
    agent->log(fmt::format("updates for {} not looked at: {}", vantle.shown,
                           cloud::fmt_cloud_error(library.error())));
    co_return false;
  }
  const bool quiet =
      in_quiet_window(agent->host->quiet_window(), agent->host->local_minute_of_day());

  bool queued = false;
  for (const cloud::VantleUpdateDue& update : due) {
    const cloud::LibraryApp* app = cloud::find_library_app(*library, update.appId);
    if (!app) continue;
    const UpdateKey key{vantle.fingerprint, update.buildId};
    if (agent->state.with([&](AgentState& s) { return s.queued_updates.contains(key); })) continue;

    if (app->platform != "web" && !quiet) {
      const bool first =
          agent->state.with([&](AgentState& s) { return s.waiting_updates.insert(key).second; });
      if (first)
        agent->log(
            fmt::format("{} {} is due on {}; it is not a web game, so it waits for the quiet hours",
                        app->name, update.versionName, vantle.shown));
      continue;
    }

    agent->state.with([&](AgentState& s) { s.queued_updates.insert(key); });
    auto job =
        co_await link::create_install_job(agent->core->link, vantle.fingerprint, update.appId,
                                          update.buildId, cloud::JobSource::automatic);
    if (job) {
      agent->log(fmt::format("auto-update: {} {} queued for {} (job {})", app->name,
                             update.versionName, vantle.shown, job->id));
      queued = true;
      continue;
    }
    // Only a cloud that could not be heard from is asked again by a later pass.
    if (job.error().code == "api_unreachable")
      agent->state.with([&](AgentState& s) { s.queued_updates.erase(key); });
    agent->log(fmt::format("auto-update: {} {} not queued for {}: {}", app->name,
                           update.versionName, vantle.shown, core::fmt_vantle_said(job.error())));
  }
  co_return queued;
}

// The Vantle's part of the update-watch file, when the file is the signed-in user's.
SeenBuilds read_seen(Agent& agent, const Synced& vantle) {
  std::lock_guard lock(agent.watch_file_lock);
  File file = read_agent_file(agent.watch_file);
  if (file.userId != vantle.user_id) return {};
  auto it = file.vantles.find(vantle.fingerprint);
  return it == file.vantles.end() ? SeenBuilds{} : it->second;
}

// Replaces the Vantle's part of the file when it changed; a file of no user or another user is
// started again for this one.
std::expected<void, std::error_code> keep_seen(Agent& agent, const Synced& vantle,
                                               const SeenBuilds& seen) {
  std::lock_guard lock(agent.watch_file_lock);
  File file = read_agent_file(agent.watch_file);
  if (file.userId != vantle.user_id) file = File{vantle.user_id, {}};
  auto it = file.vantles.find(vantle.fingerprint);
  if (it != file.vantles.end() && it->second == seen) return {};
  file.vantles[vantle.fingerprint] = seen;
  return write_agent_file(agent.watch_file, file);
}

bool announcable(const std::string& status) {
  return status == "installed" || status == "update_available";
}

// Auto-update off: a head build that changed since the last look is announced once, after what
// was seen has been kept, unless the Vantle is already installing it.
boost::asio::awaitable<void> announce_new_builds(AgentPtr agent, Synced vantle) {
  auto library =
      co_await cloud::request_library(agent->core->cloud, cloud::library_path(vantle.vantle_id));
  if (!library) {
    agent->log(fmt::format("new builds for {} not looked for: {}", vantle.shown,
                           cloud::fmt_cloud_error(library.error())));
    co_return;
  }

  // The file work runs on the blocking pool. Its lambdas capture references only: g++ 12
  // destroys the captured values of a temporary inside a co_await twice, and blocking() is always
  // waited for to its end.
  Agent& owner = *agent;
  const SeenBuilds before =
      co_await platform::blocking([&owner, &vantle] { return read_seen(owner, vantle); });
  SeenBuilds now;
  std::vector<WatchedBuild> fresh;
  for (WatchedBuild& build : watched_builds(*library)) {
    const std::string key = watch_key(build);
    now[key] = build.headBuildId;
    auto it = before.find(key);
    if (it != before.end() && it->second != build.headBuildId && announcable(build.status))
      fresh.push_back(std::move(build));
  }

  const auto kept = co_await platform::blocking(
      [&owner, &vantle, &now] { return keep_seen(owner, vantle, now); });
  if (!kept) {
    agent->log(fmt::format("new builds for {} not announced: what was seen could not be kept ({})",
                           vantle.shown, vantle::io_error_kind(kept.error())));
    co_return;
  }
  if (fresh.empty()) co_return;

  // A failed read counts as no job: every build is announced.
  auto jobs = co_await fetch_vantle_jobs(agent->core->cloud, vantle.vantle_id, true);
  const std::vector<cloud::VantleJob> active =
      jobs ? std::move(*jobs) : std::vector<cloud::VantleJob>{};
  std::optional<std::string> vantle_name;
  if (vantle.name) {
    const std::string_view trimmed = platform::text::trim_space(*vantle.name);
    if (!trimmed.empty()) vantle_name = std::string(trimmed);
  }
  for (const WatchedBuild& build : fresh) {
    const bool installing = std::any_of(active.begin(), active.end(), [&](const auto& job) {
      return job.appId == build.appId && (!job.buildId || *job.buildId == build.headBuildId);
    });
    if (installing) {
      agent->log(fmt::format("{} has a newer build for {}, and it is already being installed",
                             build.name, vantle.shown));
      continue;
    }
    agent->log(fmt::format("{} {} is ready for {}", build.name,
                           build.versionName.value_or("(a newer build)"), vantle.shown));
    agent->host->notify_new_build(core::NewBuildNotice{build.appId, build.headBuildId, build.name,
                                                       build.versionName, vantle_name});
  }
}

// The version name of the head build in the first channel of that slug.
std::optional<std::string> head_version(const cloud::LibraryApp& app, const std::string& slug,
                                        const std::string& head) {
  for (const cloud::LibraryChannel& channel : app.channels) {
    if (channel.slug != slug) continue;
    const cloud::LibraryBuild* found = nullptr;
    if (channel.modelBuilds) {
      for (const cloud::LibraryBuild& build : *channel.modelBuilds) {
        if (build.id == head) {
          found = &build;
          break;
        }
      }
    }
    if (!found && channel.latestBuild && channel.latestBuild->id == head)
      found = &*channel.latestBuild;
    if (!found) return std::nullopt;
    const std::string_view trimmed = platform::text::trim_space(found->versionName);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace

bool in_quiet_window(core::QuietWindow window, std::uint16_t minute) {
  const unsigned s = window.start % kMinutesPerDay;
  const unsigned e = window.end % kMinutesPerDay;
  const unsigned m = minute % kMinutesPerDay;
  if (s == e) return false;
  if (s < e) return s <= m && m < e;
  return m >= s || m < e;
}

std::vector<WatchedBuild> watched_builds(const cloud::Library& library) {
  std::vector<WatchedBuild> out;
  for (const cloud::LibraryApp* app : cloud::index_library_apps(library)) {
    if (!app->vantle || !app->vantle->channelSlug || !app->vantle->headBuildId) continue;
    const std::string& slug = *app->vantle->channelSlug;
    const std::string& head = *app->vantle->headBuildId;
    out.push_back(WatchedBuild{app->id, app->name, slug, head, app->vantle->status.status,
                               head_version(*app, slug, head)});
  }
  return out;
}

std::string watch_key(const WatchedBuild& build) {
  return fmt::format("{}:{}", build.appId, build.channelSlug);
}

boost::asio::awaitable<void> prune_watch_file(AgentPtr agent, std::set<std::string> paired) {
  Agent& owner = *agent;
  co_await platform::blocking([&owner, &paired] {
    std::lock_guard lock(owner.watch_file_lock);
    (void)prune_agent_file(owner.watch_file, paired);
  });
}

boost::asio::awaitable<bool> sync_paired_vantle(AgentPtr agent, std::string fingerprint,
                                                std::optional<std::string> name,
                                                std::string user_id) {
  const std::string shown = display_name(name);
  auto synced = co_await link::read_vantle_apps(agent->core->link, fingerprint);
  if (synced) {
    const bool automatic = synced->response.vantle.autoUpdate;
    const Duration every = automatic ? agent->timings.sync_every_auto : agent->timings.sync_every;
    const bool changed = agent->set_vantle_sync_state(fingerprint, Clock::now() + every, 0, true);
    agent->log(fmt::format("synced {}: {} of your games on it, {} update(s) due", shown,
                           synced->apps.size(), synced->response.due.size()));
    agent->host->vantle_apps_changed(synced->vantleId);
    if (changed) agent->host->vantles_changed();

    Synced vantle{std::move(fingerprint), std::move(name), shown, synced->vantleId,
                  std::move(user_id)};
    if (!automatic) {
      co_await announce_new_builds(agent, std::move(vantle));
      co_return false;
    }
    if (synced->response.due.empty()) co_return false;
    co_return co_await queue_due_updates(agent, std::move(vantle), std::move(synced->response.due));
  }

  const std::uint32_t before = failures_so_far(*agent, fingerprint);
  const std::uint32_t failures =
      before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  const Clock::time_point next =
      Clock::now() +
      sync_backoff(agent->timings.sync_backoff_base, agent->timings.sync_backoff_cap, failures);
  const std::string& code = synced.error().code;
  bool changed = false;
  if (code == "vantle_unreachable" || code == "vantle_unauthorized") {
    changed = agent->set_vantle_sync_state(fingerprint, next, failures, false);
  } else {
    agent->hold_vantle_until(fingerprint, next, failures);
  }
  agent->log(fmt::format("{} not synced: {}", shown, core::fmt_vantle_said(synced.error())));
  if (changed) agent->host->vantles_changed();
  co_return false;
}

}  // namespace quorvel::agent
