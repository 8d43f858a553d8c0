/*
 * Two clean-ups after an earlier run, one in the cloud and one on disk. Settling takes a list of
 * cloud jobs, picks those this desktop claimed and this run did not, asks each one's Vantle for
 * its apps and sends one status per job. Cache clearing reads from each file name which builds it
 * may belong to and deletes the file only while it holds all their locks. Settling copies the
 * desktop id, the claims and the reset counter before its first wait and compares the counter at
 * the end. A Vantle that can't be read or a report that can't be sent is logged, and the next job
 * follows.
 */
#include "agent/leftovers.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agent/reports.hpp"
#include "cloud/session.hpp"
#include "core_error.hpp"
#include "runtime/runtime.hpp"
#include "vantle/probe_known.hpp"

namespace quorvel::agent {

namespace {

namespace fs = std::filesystem;
using JsonValue = platform::json::Value;

// A file of the artifacts folder by its name: "{id}.part" is a download of that build; a kept
// artifact "{id}-{name}" is of one of the safe ids before a "-" (ids may hold "-" themselves).
struct CacheFile {
  bool part = false;
  std::vector<std::string> builds;
};

// Every "-" that has text on both sides may be the end of the id, so "a-b-game.apk" gives "a" and
// "a-b", each kept only if it is a safe id. A name that gives no id answers none, and the file is
// then left in place.
std::optional<CacheFile> cache_file(const std::string& name) {
  constexpr std::string_view kPart = ".part";
  if (name.ends_with(kPart)) {
    std::string id = name.substr(0, name.size() - kPart.size());
    if (!is_safe_artifact_id(id)) return std::nullopt;
    return CacheFile{true, {std::move(id)}};
  }
  CacheFile file;
  for (auto at = name.find('-', 1); at != std::string::npos && at + 1 < name.size();
       at = name.find('-', at + 1)) {
    std::string id = name.substr(0, at);
    if (is_safe_artifact_id(id)) file.builds.push_back(std::move(id));
  }
  if (file.builds.empty()) return std::nullopt;
  return file;
}

// symlink_status does not follow links, so a link with a fitting name is not a regular file and
// stays. A ".part" file is stale at any age; only a held build lock protects a running download. A
// write time that can't be read counts as fresh.
bool is_stale(const fs::path& path, const CacheFile& file, fs::file_time_type older_than) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return false;
  if (file.part) return true;
  const auto written = fs::last_write_time(path, ec);
  return !ec && written < older_than;
}

const JsonValue* further_key(const cloud::VantleJob& job, const std::string& key) {
  auto it = job.other.find(key);
  return it == job.other.end() ? nullptr : &it->second;
}

bool text_is(const JsonValue* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The sign is tested before the cast: a code of -1 cast to unsigned would equal
// 18446744073709551615. A missing key, a text or a fraction such as 7.0 does not match.
bool integer_equals(const JsonValue* value, std::int64_t code) {
  if (!value) return false;
  if (value->is_number_unsigned())
    return code >= 0 && value->get<std::uint64_t>() == static_cast<std::uint64_t>(code);
  if (value->is_number_integer()) return value->get<std::int64_t>() == code;
  return false;
}

using AppList = std::optional<std::vector<cloud::SyncedApp>>;

// Answers none both when no paired Vantle has the job's id and when the read fails; the caller
// treats the two alike, as not landed.
boost::asio::awaitable<AppList> read_apps_for(AgentPtr agent, const cloud::VantleJob& job,
                                              const std::vector<vantle::KnownVantleView>& views) {
  for (const auto& view : views) {
    if (!view.paired || view.known.vantleId != job.vantleId) continue;
    auto synced = co_await link::read_vantle_apps(agent->core->link, view.known.fingerprint);
    if (synced) co_return std::move(synced->apps);
    agent->log(fmt::format("job {}: its Vantle could not be read to see whether it landed: {}",
                           job.id, core::fmt_vantle_said(synced.error())));
    co_return std::nullopt;
  }
  co_return std::nullopt;
}

// The job's status report, sent once through the authorised call and not retried.
boost::asio::awaitable<void> report_leftover(AgentPtr agent, const cloud::VantleJob& job,
                                             bool landed) {
  JobStatusReport report{landed ? JobStatus::installed : JobStatus::failed, std::nullopt,
                         std::nullopt, std::nullopt};
  if (!landed) report.vantleMessage = "Quorvel was closed before this install finished.";
  auto sent = co_await cloud::authorised_call_value(
      agent->core->cloud, "PATCH", job_status_path(job.id), job_status_body(report));
  if (!sent) {
    agent->log(fmt::format("job {} could not be reported: {}", job.id,
                           cloud::fmt_cloud_error(sent.error())));
  } else if (landed) {
    agent->log(fmt::format(
        "job {} was left unfinished by a previous run, and the Vantle has its build; reported "
        "installed",
        job.id));
  } else {
    agent->log(
        fmt::format("job {} was left unfinished by a previous run; reported failed", job.id));
  }
}

}  // namespace

bool is_leftover(const cloud::VantleJob& job, const std::string& desktop_id,
                 const std::set<std::string>& claimed_here) {
  const bool open =
      job.status == "claimed" || job.status == "installing" || job.status == "downloading";
  // A job without a "claimedBy" text is not a leftover. The last test keeps out jobs that this run
  // is still working on, which would otherwise be reported while their install goes on.
  return open && text_is(further_key(job, "claimedBy"), desktop_id) &&
         !claimed_here.contains(job.id);
}

// The first entry with the job's app id decides. With a version code it must equal the job's: 41
// on the Vantle for a job of 42 is not landed. Without one, the entry proves something only for a
// first install that got past "claimed", since an update's app was there before the job.
bool job_landed(const cloud::VantleJob& job, const std::vector<cloud::SyncedApp>& apps) {
  for (const auto& app : apps) {
    if (app.appId != job.appId) continue;
    if (app.versionCode) return integer_equals(further_key(job, "versionCode"), *app.versionCode);
    return text_is(further_key(job, "kind"), "install") &&
           (job.status == "downloading" || job.status == "installing");
  }
  return false;
}

void remove_artifact_leftovers(const fs::path& folder, BuildLocks& locks,
                               fs::file_time_type older_than) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const auto file = cache_file(path.filename().string());
    if (!file || !is_stale(path, *file, older_than)) continue;
    // Held until the file is gone, so no job starts on it meanwhile.
    std::vector<BuildLock> held;
    // The name does not tell which candidate id is the real one, so all of them must be locked:
    // "a-b-game.apk" needs both "a" and "a-b". try_lock does not wait; one refusal leaves the
    // count short, the file stays, and the locks taken so far go at the end of this turn.
    for (const auto& build : file->builds) {
      auto lock = locks.try_lock(build);
      if (!lock) break;
      held.push_back(std::move(*lock));
    }
    if (held.size() == file->builds.size()) remove_quietly(path);
  }
}

boost::asio::awaitable<void> clear_artifact_leftovers(AgentPtr agent) {
  const InstallContextPtr install = agent->core->install;
  const fs::path folder = artifacts_folder(install->cache_folder);
  BuildLocks& locks = *install->build_locks;
  const auto older_than = fs::file_time_type::clock::now() - kKeptArtifactAge;
  co_await platform::blocking(
      [&folder, &locks, older_than] { remove_artifact_leftovers(folder, locks, older_than); });
}

boost::asio::awaitable<void> settle_leftovers(AgentPtr agent, std::vector<cloud::VantleJob> jobs) {
  struct Seen {
    std::optional<std::string> desktop;
    std::set<std::string> claimed;
    std::uint64_t resets = 0;
  };
  // Read together under one lock, so the id, the claims and the counter belong to the same
  // session.
  const Seen seen = agent->state.with([](AgentState& s) {
    return Seen{s.desktop_id, s.claimed_jobs, s.reset_count};
  });
  if (!seen.desktop) co_return;

  auto views = co_await vantle::probe_known_vantles(agent->core->vantle, vantle::ProbeMode::quick);
  std::map<std::string, AppList> apps_by_vantle;
  for (const auto& job : jobs) {
    if (!is_leftover(job, *seen.desktop, seen.claimed)) continue;
    // One read per Vantle, however many jobs name it. A failed read is stored too, as an empty
    // AppList, so an unreachable Vantle is not asked again for its next job.
    auto known = apps_by_vantle.find(job.vantleId);
    if (known == apps_by_vantle.end())
      known = apps_by_vantle.emplace(job.vantleId, co_await read_apps_for(agent, job, views)).first;
    const bool landed = known->second && job_landed(job, *known->second);
    co_await report_leftover(agent, job, landed);
  }
  // A reset during the waits above means the list belonged to the old session; the flag then stays
  // as it is, and the new session settles its own leftovers.
  agent->state.with([&](AgentState& s) {
    if (s.reset_count == seen.resets) s.leftovers_settled = true;
  });
}

}  // namespace quorvel::agent
