#include "agent/leftovers.hpp"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "agent/reports.hpp"
#include "cloud/session.hpp"
#include "core_error.hpp"
#include "vantle/probe_known.hpp"

namespace quorvel::agent {

namespace {

using JsonValue = platform::json::Value;

const JsonValue* further_key(const cloud::VantleJob& job, const std::string& key) {
  auto it = job.other.find(key);
  return it == job.other.end() ? nullptr : &it->second;
}

bool text_is(const JsonValue* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool integer_equals(const JsonValue* value, std::int64_t code) {
  if (!value) return false;
  if (value->is_number_unsigned())
    return code >= 0 && value->get<std::uint64_t>() == static_cast<std::uint64_t>(code);
  if (value->is_number_integer()) return value->get<std::int64_t>() == code;
  return false;
}

using AppList = std::optional<std::vector<cloud::SyncedApp>>;

boost::asio::awaitable<AppList> read_apps_for(AgentPtr agent, const cloud::VantleJob& job,
                                              const std::vector<vantle::KnownVantleView>& views) {
  for (const auto& view : views) {
    if (!view.paired || view.known.vantleId != job.vantleId) continue;
    auto synced = co_await cloud::read_vantle_apps(agent->core->link, view.known.fingerprint);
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
  return open && text_is(further_key(job, "claimedBy"), desktop_id) &&
         !claimed_here.contains(job.id);
}

bool job_landed(const cloud::VantleJob& job, const std::vector<cloud::SyncedApp>& apps) {
  for (const auto& app : apps) {
    if (app.appId != job.appId) continue;
    if (app.versionCode) return integer_equals(further_key(job, "versionCode"), *app.versionCode);
    return text_is(further_key(job, "kind"), "install") &&
           (job.status == "downloading" || job.status == "installing");
  }
  return false;
}

boost::asio::awaitable<void> settle_leftovers(AgentPtr agent, std::vector<cloud::VantleJob> jobs) {
  struct Seen {
    std::optional<std::string> desktop;
    std::set<std::string> claimed;
    std::uint64_t resets = 0;
  };
  const Seen seen = agent->state.with([](AgentState& s) {
    return Seen{s.desktop_id, s.claimed_jobs, s.reset_count};
  });
  if (!seen.desktop) co_return;

  auto views = co_await vantle::probe_known_vantles(agent->core->vantle, vantle::ProbeMode::quick);
  std::map<std::string, AppList> apps_by_vantle;
  for (const auto& job : jobs) {
    if (!is_leftover(job, *seen.desktop, seen.claimed)) continue;
    auto known = apps_by_vantle.find(job.vantleId);
    if (known == apps_by_vantle.end())
      known = apps_by_vantle.emplace(job.vantleId, co_await read_apps_for(agent, job, views)).first;
    const bool landed = known->second && job_landed(job, *known->second);
    co_await report_leftover(agent, job, landed);
  }
  agent->state.with([&](AgentState& s) {
    if (s.reset_count == seen.resets) s.leftovers_settled = true;
  });
}

}  // namespace quorvel::agent
