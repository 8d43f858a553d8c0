/*
 * Starts installs on a Vantle and cancels them, keeping the cloud's job record and this computer's
 * agent in step. An install creates the job in the cloud, stores its options in the agent's state
 * under the job's id, and then asks the agent to start it. A cancel first looks for a running job
 * in this process and turns to the cloud only when there is none. If the cloud answers with a
 * conflict, the job's status is read to choose between success and a fitting error.
 */
#include "commands/installs.hpp"
#include "link/jobs.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "agent/claims.hpp"
#include "cloud/session.hpp"
#include "commands/arguments.hpp"
#include "commands/dialogs.hpp"
#include "commands/states.hpp"
#include "link/lookups.hpp"

namespace quorvel::app {
namespace {

// The optional keys may also be null, which reads the same as leaving them out: no build, and
// false for the two flags.
constexpr ArgField kInstallArgs[] = {
    {"vantleId", ArgType::text, true},
    {"appId", ArgType::text, true},
    {"buildId", ArgType::text_or_null, false},
    {"removeFirst", ArgType::boolean_or_null, false},
    {"switching", ArgType::boolean_or_null, false},
};

constexpr ArgField kJobArgs[] = {{"jobId", ArgType::text, true}};

CommandError too_late(std::string message) {
  return command_error("too_late", std::move(message));
}

// A 2xx answer to a cancel carries nothing the command reads.
platform::json::Result<bool> ignore_body(std::string_view) {
  return true;
}

boost::asio::awaitable<CommandResult> install_body(CommandContext context, nlohmann::json raw) {
  auto args = read_install_args(raw);
  if (!args) co_return std::unexpected(args.error());
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  // Kept apart from args->removeFirst, which is only what the page asked for. This turns true once
  // the user has agreed, and it is the value the job is submitted with.
  bool remove_first = false;
  if (args->removeFirst) {
    auto shell = shell_of(context);
    if (!shell) co_return std::unexpected(shell.error());
    auto names =
        co_await link::lookup_dialog_names((*native)->core->link, args->vantleId, args->appId);
    // Named, not a temporary inside the co_await: g++ 12 destroys a converted temporary there
    // twice.
    ConfirmationKind kind = RemoveAndInstall{names.gameTitle, names.vantleName};
    auto confirmed = co_await ask_confirmation(context.app, *shell, std::move(kind));
    if (!confirmed) co_return std::unexpected(confirmed.error());
    remove_first = true;
  }
  // The arguments are moved only here, after the dialog's name lookup has used them.
  auto job = co_await submit_install_job(*native, std::move(*args), remove_first);
  if (!job) co_return std::unexpected(command_error_from_core(std::move(job.error())));
  co_return write_vantle_job(*job);
}

boost::asio::awaitable<CommandResult> cancel_body(CommandContext context, nlohmann::json raw) {
  auto job_id = read_job_args(raw);
  if (!job_id) co_return std::unexpected(job_id.error());
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  const auto& agent = (*native)->agent;
  agent->state.with([&](agent::AgentState& s) { s.install_options.erase(*job_id); });
  // The shared_ptr is copied out while the state is held, so the handle stays alive after this
  // access even if the job leaves the map. request_cancel is then called outside it.
  auto handle = (*native)->core->running_jobs.with(
      [&](core::RunningJobs& jobs) -> std::shared_ptr<agent::JobHandle> {
        auto it = jobs.find(*job_id);
        return it == jobs.end() ? nullptr : it->second;
      });
  if (handle) {
    switch (handle->request_cancel()) {
      case agent::CancelState::running:
      // Both states count as a cancel that was accepted, so asking twice for a running job answers
      // null both times.
      case agent::CancelState::cancel_requested:
        co_return nullptr;
      case agent::CancelState::committed:
        co_return std::unexpected(too_late("The build is already going to the Vantle."));
    }
  }

  auto client = (*native)->core->cloud;
  auto cancelled = co_await cloud::authorised_call<bool>(
      client, "DELETE", "v1/me/vantle-jobs/" + cloud::percent_encode(*job_id), std::nullopt,
      &ignore_body);
  if (cancelled) co_return nullptr;
  // 409 is the one failure looked into further; any other goes back to the page as it came.
  if (!cancelled.error().is_status(409))
    co_return std::unexpected(command_error_from_core(cloud::error_code_of(cancelled.error())));
  auto job = co_await cloud::get_job(client, *job_id);
  // If the job cannot be read either, no status is passed on and the answer is the general
  // "too_late" text.
  auto answer =
      cancel_conflict_answer(job ? std::optional<std::string>(job->status) : std::nullopt);
  if (!answer) co_return std::unexpected(answer.error());
  co_return nullptr;
}

}  // namespace

// The ids are checked before the rule that ties `switching` to a build. So switching without a
// buildId fails with the switch text only if both ids are valid, and a buildId that is given must
// be a ULID whether or not this is a switch.
std::expected<InstallArgs, CommandError> read_install_args(const nlohmann::json& raw) {
  auto values = read_arguments(raw, kInstallArgs);
  if (!values) return std::unexpected(values.error());
  InstallArgs args{*values->text("vantleId"), *values->text("appId"), values->text("buildId"),
                   values->flag("removeFirst", false), values->flag("switching", false)};
  if (auto ok = check_ulid("vantleId", args.vantleId); !ok) return std::unexpected(ok.error());
  if (auto ok = check_ulid("appId", args.appId); !ok) return std::unexpected(ok.error());
  if (!args.buildId && args.switching)
    return std::unexpected(invalid_args_error("a switch must name the buildId to switch to"));
  if (args.buildId) {
    if (auto ok = check_ulid("buildId", *args.buildId); !ok) return std::unexpected(ok.error());
  }
  return args;
}

std::expected<std::string, CommandError> read_job_args(const nlohmann::json& raw) {
  auto values = read_arguments(raw, kJobArgs);
  if (!values) return std::unexpected(values.error());
  std::string job_id = *values->text("jobId");
  if (auto ok = check_ulid("jobId", job_id); !ok) return std::unexpected(ok.error());
  return job_id;
}

nlohmann::ordered_json write_vantle_job(const cloud::VantleJob& job) {
  auto view = cloud::vantle_job_json(job);
  // JSON has no way to write NaN or infinity, so such a progress becomes null. A finite one, such
  // as 0.5, is left as written.
  if (job.progress && !std::isfinite(*job.progress)) view["progress"] = nullptr;
  return view;
}

boost::asio::awaitable<std::expected<cloud::VantleJob, core::CoreError>> submit_install_job(
    std::shared_ptr<Native> native, InstallArgs args, bool remove_first) {
  // Removing first wins over switching: both true gives {true, false}, and switching alone gives
  // {false, true}.
  const agent::InstallOptions options{remove_first, args.switching && !remove_first};
  // Asked before the job is created, so that a failure here leaves no job behind in the cloud.
  auto desktop = co_await agent::desktop_id(native->agent);
  if (!desktop) co_return std::unexpected(std::move(desktop.error()));
  auto job = co_await link::create_install_job(native->core->link, args.vantleId, args.appId,
                                               args.buildId, cloud::JobSource::desktop);
  if (!job) co_return std::unexpected(std::move(job.error()));
  // A job in any state but "queued" is answered as it is, with no options stored and no start
  // attempted.
  if (job->status != "queued") co_return std::move(*job);

  // Stored before the start below, so the options are in place by the time the agent takes up the
  // job. A second entry for the same id replaces the first.
  native->agent->state.with(
      [&](agent::AgentState& s) { s.install_options.insert_or_assign(job->id, options); });
  auto started = co_await agent::start_queued_job(native->agent, *job);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Brings the local copy up to date without reading the cloud again. When the agent did not start
  // the job, the answer still says "queued".
  if (*started) job->status = "claimed";
  co_return std::move(*job);
}

// Decides what a refused cancel means. "cancelled" is a success, because the job is already in the
// state the user wanted; ended jobs give "too_late" with their own text. No status, or a word not
// named here such as "queued", falls through to the last line.
std::expected<void, CommandError> cancel_conflict_answer(const std::optional<std::string>& status) {
  const std::string_view word = status ? std::string_view(*status) : std::string_view();
  if (status && word == "cancelled") return {};
  if (status && word == "failed")
    return std::unexpected(too_late("That install has already ended: it did not go through."));
  if (status && word == "installed")
    return std::unexpected(too_late("That install has already finished."));
  if (status && word == "expired")
    return std::unexpected(
        too_late("That install has already ended: it waited too long to be picked up."));
  // cancel_body gets here only when this process holds no handle for the job, which is why the
  // text speaks of another computer. The code is "error" and not "too_late", since the install may
  // still be stopped there.
  if (status && (word == "claimed" || word == "downloading" || word == "installing"))
    return std::unexpected(command_error(
        "error",
        "Another computer is running that install. It can be stopped there, until the build "
        "starts going to the Vantle."));
  return std::unexpected(too_late("That install has already started, or already ended."));
}

std::vector<Command> install_commands() {
  return {
      {"qv_install", Run::task, {}, install_body},
      {"qv_cancel", Run::task, {}, cancel_body},
  };
}

}  // namespace quorvel::app
