// g++ 12 reports coroutine frames as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/pipeline.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>

#include "agent/artifacts.hpp"
#include "agent/upload.hpp"
#include "cloud/session.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "text/utf8.hpp"
#include "vantle/resolve.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Everything a run fixes at its start, shared by its steps.
struct Run {
  InstallContextPtr ctx;
  std::shared_ptr<JobHandle> handle;
  InstallPlan plan;
  vantle::ResolvedVantle vantle;
  ReportTarget report;
  StepSink step;
  // Empty until the download has succeeded. While set it keeps the file open and the build's cache
  // taken, so it must be reset when the run is over with the file.
  std::optional<ArtifactFile> artifact;
};

// A zero or negative limit gives a deadline of now. A limit larger than what is left of the
// clock's range gives the range's end, compared by subtraction because now + limit would overflow.
Clock::time_point deadline_after(Duration limit) {
  const auto now = Clock::now();
  if (limit.count() <= 0) return now;
  if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + limit;
}

std::optional<std::string> cut_message(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(platform::text::first_chars(*text, kFinalMessageChars));
}

core::CoreError unknown_vantle() {
  return core::coded_error("vantle_unknown", "This computer does not know that Vantle.");
}

// Exactly the Vantle the job names, nothing found by another kind of reference: the artifact and
// the pairing token go nowhere else.
boost::asio::awaitable<std::expected<vantle::ResolvedVantle, core::CoreError>> resolve_job_vantle(
    InstallContextPtr ctx, std::string fingerprint) {
  if (!vantle::vantle_token_entry(fingerprint)) co_return std::unexpected(unknown_vantle());
  auto resolved = co_await vantle::resolve_known_vantle(ctx->link->vantle, fingerprint);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // Looked at even after a successful resolve: an answer for another Vantle ends the job with the
  // same error as an unknown one, before any token or file is sent.
  if (resolved->known.fingerprint != fingerprint) co_return std::unexpected(unknown_vantle());
  co_return std::move(*resolved);
}

// Nobody signed in, or a session that gives no token, ends the job before its first step. The
// token itself is not kept: the download takes one of its own when its turn comes.
boost::asio::awaitable<std::expected<void, core::CoreError>> check_signed_in(
    InstallContextPtr ctx) {
  auto token = co_await download_token(ctx->link->cloud);
  if (!token) co_return std::unexpected(cloud::error_code_of(token.error()));
  co_return std::expected<void, core::CoreError>{};
}

// With removeFirst the old game goes anyway, so its certificate does not matter, and without an
// installed certificate there is nothing to compare. A build without a certificate counts as
// "developer": it matches an installed "developer" and conflicts with any other value.
bool signature_changed(const InstallPlan& plan) {
  if (plan.removeFirst || !plan.installedCert) return false;
  return *plan.installedCert != plan.signingCert.value_or("developer");
}

// Removes the game's first entry on the Vantle; one that is already gone counts as removed.
boost::asio::awaitable<std::optional<InstallFailure>> remove_old_game(std::shared_ptr<Run> run) {
  run->step(StepUpdate{std::nullopt, JobStep::removing});
  auto listed = co_await vantle::list_vantle_apps(run->vantle.api, run->vantle.token);
  if (!listed) co_return failure_from_vantle_error(listed.error());
  const auto& apps = listed->apps;
  const auto found = std::find_if(apps.begin(), apps.end(), [&run](const vantle::VantleApp& app) {
    return vantle::app_has_package(app, run->plan.packageName);
  });
  if (found == apps.end()) co_return std::nullopt;
  auto removed = co_await vantle::vantle_app_action("DELETE", run->vantle.api, run->vantle.token,
                                                    found->id, std::nullopt);
  if (removed) co_return std::nullopt;
  const auto& error = removed.error();
  // The entry can go between the listing and the DELETE; the refusal with 404 then means the
  // wanted state is already reached.
  if (error.kind == vantle::VantleError::Kind::Refused && error.status == 404)
    co_return std::nullopt;
  co_return failure_from_vantle_error(error);
}

// Holds the end of the run until the Vantle lists the new build, the listing fails or the
// deadline passes (tested after each listing).
boost::asio::awaitable<void> finishing_check(std::shared_ptr<Run> run,
                                             vantle::UploadAnswer answer) {
  // Only delays the end: the caller answers Installed whichever way this returns. With a limit of
  // 10 s, a pause of 3 s and instant listings, the Vantle is asked at 0, 3, 6, 9 and 12 s, so the
  // wait may pass the limit by a pause and a listing.
  const auto deadline = deadline_after(run->ctx->finish_deadline);
  for (;;) {
    auto listed = co_await vantle::list_vantle_apps(run->vantle.api, run->vantle.token);
    if (!listed) co_return;
    if (find_installed_app(listed->apps, run->plan.packageName, run->plan.versionCode,
                           run->plan.web, answer))
      co_return;
    if (Clock::now() > deadline) co_return;
    co_await platform::sleep_for(run->ctx->finish_poll_interval);
  }
}

// Asks the open descriptor and not the path, so the size is that of the very file the upload
// reads. The planned size stands in when the call fails.
std::uint64_t artifact_length(const ArtifactFile& artifact, std::uint64_t fallback) {
  struct stat st {};
  if (::fstat(artifact.file->get(), &st) != 0) return fallback;
  return static_cast<std::uint64_t>(st.st_size);
}

// From the preparing step to the Vantle's answer: every outcome but the early failures.
boost::asio::awaitable<InstallOutcome> carry(std::shared_ptr<Run> run) {
  // The order of the steps is what protects the installed game: checks that cost nothing come
  // first, then the download, then the point after which no cancel counts, and only then the
  // removal and the upload.
  run->step(StepUpdate{std::nullopt, JobStep::preparing});
  if (signature_changed(run->plan))
    co_return NeedsRemoval{RemoveFirstReason::signature_changed, std::nullopt};
  if (run->handle->state() == CancelState::cancel_requested) co_return Cancelled{};

  // The list itself is not used. The call shows that the Vantle answers and accepts the token
  // before a possibly long download begins.
  auto reachable = co_await vantle::list_vantle_apps(run->vantle.api, run->vantle.token);
  if (!reachable) co_return Failed{failure_from_vantle_error(reachable.error())};

  const auto& plan = run->plan;
  // Built apart: g++ 12 destroys a braced temporary inside a co_await expression twice.
  ArtifactOrder order{
      .folder = artifacts_folder(run->ctx->cache_folder),
      .build_id = plan.buildId,
      .artifact_name = plan.artifactName,
      .sha256 = plan.sha256,
      .size = plan.size,
      .download_url = plan.downloadUrl,
      .handle = run->handle,
      .sink = run->step,
      .report = run->report,
      .locks = run->ctx->build_locks,
  };
  auto obtained = co_await obtain_artifact(std::move(order));
  if (!obtained) {
    // A cancel during the download comes back as an error with this flag set, and must not be
    // reported as a failure.
    if (obtained.error().cancelled) co_return Cancelled{};
    co_return Failed{failure_from_message(std::move(obtained.error().message))};
  }
  run->artifact.emplace(std::move(*obtained));

  // From a successful commit on, a cancel is no longer looked at, so a removal or an upload is not
  // broken off halfway. A refused commit means the cancel came first.
  if (!run->handle->commit()) {
    // The file is removed while the artifact still holds the build, then let go. The other way
    // round, the next job of this build could take the file and lose it. With the artifact reset,
    // run_install does not remove it a second time.
    const auto path = run->artifact->path;
    co_await platform::blocking([&path] { remove_quietly(path); });
    run->artifact.reset();
    co_return Cancelled{};
  }

  // Done only now that the new build is on this computer, so a failed or cancelled download leaves
  // the old game where it was.
  if (plan.removeFirst) {
    auto failure = co_await remove_old_game(run);
    if (failure) co_return Failed{std::move(*failure)};
  }

  JobStatusReport installing{JobStatus::installing, 0.0, std::nullopt, std::nullopt};
  co_await send_job_status(run->report, std::move(installing));
  const ArtifactFile* artifact = &*run->artifact;
  const std::uint64_t size = plan.size;
  const std::uint64_t total =
      co_await platform::blocking([artifact, size] { return artifact_length(*artifact, size); });
  // Starts the progress at 0 of the file's real length, which may differ from the size the cloud
  // gave.
  run->step(StepUpdate{Transfer{0, total}, JobStep::installing});

  std::string file_name = keep_last_chars(plan.artifactName);
  auto uploaded = co_await upload_artifact(run->vantle.api, run->vantle.token, run->artifact->file,
                                           std::move(file_name), run->step, run->report);
  // After this failure the old game may already be gone, if the plan removed it first; the outcome
  // depends only on the error and on `switching`.
  if (!uploaded) co_return upload_failure_outcome(uploaded.error(), plan.switching);

  run->step(StepUpdate{std::nullopt, JobStep::finishing});
  co_await finishing_check(run, *uploaded);
  co_return Installed{std::move(*uploaded)};
}

}  // namespace

// A slug "moon-run" with version 1.2 and code 7 gives "moon-run-1.2-7.apk", and a web build ends
// in ".webapp.zip". An empty slug is replaced by the app's id. A name that is too long is cut at
// its front, so the ending stays.
std::string artifact_name(const cloud::ClaimedApp& app, const cloud::LibraryBuild& build) {
  const bool web = app.platform == "web";
  const std::string name =
      fmt::format("{}-{}-{}.{}", app.slug.empty() ? app.id : app.slug, build.versionName,
                  build.versionCode, web ? "webapp.zip" : "apk");
  return keep_last_chars(file_name_text(name));
}

InstallPlan make_install_plan(const cloud::VantleJobClaim& claim, std::string_view cloud_base,
                              bool remove_first, bool switching) {
  const auto& build = claim.build;
  InstallPlan plan;
  plan.web = claim.app.platform == "web";
  plan.versionCode = build.versionCode;
  plan.buildId = build.id;
  plan.artifactName = artifact_name(claim.app, build);
  plan.packageName = claim.app.packageName;
  plan.sha256 = build.sha256;
  plan.signingCert = build.signingCertSha256;
  plan.installedCert = claim.installedCertificate;
  // The id is encoded because it becomes a part of the path.
  plan.downloadUrl = cloud::join_url(
      cloud_base, fmt::format("v1/builds/{}/download", cloud::percent_encode(build.id)));
  // A negative size becomes 0; the plain cast would turn -1 into 18446744073709551615.
  plan.size = build.size < 0 ? 0 : static_cast<std::uint64_t>(build.size);
  plan.removeFirst = remove_first;
  plan.switching = switching;
  return plan;
}

InstallFailure failure_from_message(std::string message) {
  return InstallFailure{std::move(message), std::nullopt};
}

// vantleMessage is filled only when the Vantle itself refused and said why; a lost connection, for
// instance, fills only `message`. upload_failure_outcome and final_report rely on this difference.
InstallFailure failure_from_vantle_error(const vantle::VantleError& error) {
  if (error.kind == vantle::VantleError::Kind::Refused && error.message)
    return InstallFailure{*error.message, *error.message};
  return InstallFailure{vantle::fmt_vantle_api_error(error), std::nullopt};
}

// The downgrade test comes first, so a switch refused for an older build gives older_build and not
// switch_refused. While switching, any other refusal with a text asks for a removal, but an error
// without the Vantle's own words stays a plain failure, since removing the game would not help
// there.
InstallOutcome upload_failure_outcome(const vantle::VantleError& error, bool switching) {
  InstallFailure failure = failure_from_vantle_error(error);
  if (error.kind == vantle::VantleError::Kind::Refused && is_version_downgrade(error.message))
    return NeedsRemoval{RemoveFirstReason::older_build, std::move(failure.vantleMessage)};
  if (switching && failure.vantleMessage)
    return NeedsRemoval{RemoveFirstReason::switch_refused, std::move(failure.vantleMessage)};
  return Failed{std::move(failure)};
}

// The report has no status for a needed removal: it goes out as failed, with the reason beside it.
// The Vantle's own words go before ours. An outcome type added to the variant won't compile until
// Visit handles it.
JobStatusReport final_report(const InstallOutcome& outcome) {
  struct Visit {
    JobStatusReport operator()(const Installed& o) const {
      return {JobStatus::installed, std::nullopt, cut_message(o.answer.message), std::nullopt};
    }
    JobStatusReport operator()(const NeedsRemoval& o) const {
      return {JobStatus::failed, std::nullopt, cut_message(o.vantleMessage), o.reason};
    }
    JobStatusReport operator()(const Failed& o) const {
      return {JobStatus::failed, std::nullopt,
              cut_message(o.failure.vantleMessage ? o.failure.vantleMessage : o.failure.message),
              std::nullopt};
    }
    JobStatusReport operator()(const Cancelled&) const {
      return {JobStatus::cancelled, std::nullopt, std::nullopt, std::nullopt};
    }
  };
  return std::visit(Visit{}, outcome);
}

// Several steps share one status: downloading and verifying both show "downloading", and removing,
// installing and finishing show "installing". Progress therefore runs to 1.0 twice, falling back
// to 0.0 at the removal or the upload. Preparing keeps the claimed status, and the three end steps
// change nothing, as their event is made elsewhere.
cloud::VantleJob job_view_for(const cloud::VantleJob& job, JobStep step,
                              std::optional<double> fraction) {
  cloud::VantleJob view = job;
  switch (step) {
    case JobStep::preparing:
      view.progress = std::nullopt;
      break;
    case JobStep::downloading:
      view.status = "downloading";
      view.progress = fraction;
      break;
    case JobStep::verifying:
      view.status = "downloading";
      view.progress = 1.0;
      break;
    case JobStep::removing:
      view.status = "installing";
      view.progress = 0.0;
      break;
    case JobStep::installing:
      view.status = "installing";
      view.progress = fraction;
      break;
    case JobStep::finishing:
      view.status = "installing";
      view.progress = 1.0;
      break;
    case JobStep::done:
    case JobStep::failed:
    case JobStep::cancelled:
      break;
  }
  return view;
}

void JobStepSink::on_job_step(const StepUpdate& update) {
  // Relies on the order of JobStep: the end steps must come after finishing in the enum.
  if (update.step > JobStep::finishing) return;
  const auto& transfer = update.transfer;
  const bool complete = transfer && transfer->total && *transfer->total == transfer->done;
  const auto now = Clock::now();
  const bool pass = last_.with([&](std::optional<Last>& last) {
    // Within kMinGap a second update of the same step is dropped. A new step passes at once, and
    // so does a complete transfer: right after 39 of 100 bytes, 40 is dropped but 100 is shown, so
    // the page does not stop short of the end.
    if (last && last->step == update.step && !complete && now - last->at < kMinGap) return false;
    last = Last{update.step, now};
    return true;
  });
  // The callback runs after the lock on last_ is released, so a slow page does not block another
  // step's update.
  if (!pass || !progress_) return;
  std::optional<double> fraction;
  // Without a known total there is no fraction, but the bytes done are still passed on below.
  if (transfer && transfer->total) fraction = transfer_fraction(transfer->done, *transfer->total);
  JobEvent event{job_view_for(job_, update.step, fraction), update.step, std::nullopt, std::nullopt,
                 std::nullopt};
  if (transfer) {
    event.bytesDone = transfer->done;
    event.bytesTotal = transfer->total;
  }
  progress_(event);
}

// The returned function shares ownership of the sink, so it may be copied into the download and
// the upload and outlive the caller.
StepSink JobStepSink::forwarder(std::shared_ptr<JobStepSink> sink) {
  return [sink = std::move(sink)](const StepUpdate& update) { sink->on_job_step(update); };
}

ReportTarget job_report_target(const InstallContext& ctx, std::string job_id) {
  return ReportTarget{std::move(job_id), ctx.link->cloud, ctx.first_retry_delay,
                      ctx.progress_report_interval};
}

boost::asio::awaitable<InstallOutcome> run_install(InstallContextPtr ctx,
                                                   cloud::VantleJobClaim claim,
                                                   std::shared_ptr<JobHandle> handle,
                                                   ProgressCallback progress, bool remove_first,
                                                   bool switching) {
  const ReportTarget report = job_report_target(*ctx, claim.job.id);
  auto resolved = co_await resolve_job_vantle(ctx, claim.vantleFingerprint);
  // A failure before the run exists is reported here and returned at once; it does not reach the
  // final report at the end, so the cloud is not told twice.
  if (!resolved) {
    InstallFailure failure = co_await report_job_failure(report, std::move(resolved.error()));
    co_return Failed{std::move(failure)};
  }
  auto signed_in = co_await check_signed_in(ctx);
  if (!signed_in) {
    InstallFailure failure = co_await report_job_failure(report, std::move(signed_in.error()));
    co_return Failed{std::move(failure)};
  }

  auto run = std::make_shared<Run>();
  run->plan = make_install_plan(claim, ctx->link->cloud->base(), remove_first, switching);
  run->ctx = ctx;
  run->handle = std::move(handle);
  run->vantle = std::move(*resolved);
  run->report = report;
  run->step = JobStepSink::forwarder(std::make_shared<JobStepSink>(claim.job, std::move(progress)));

  InstallOutcome outcome = co_await carry(run);

  // A needed removal keeps the file, so that the retry need not download it again; every other
  // outcome deletes it. It is deleted while the build is still held, for the same reason as after
  // a refused commit.
  if (run->artifact && !std::holds_alternative<NeedsRemoval>(outcome)) {
    const auto path = run->artifact->path;
    co_await platform::blocking([&path] { remove_quietly(path); });
  }
  // Lets the next job of this build have the cache.
  run->artifact.reset();
  JobStatusReport last = final_report(outcome);
  // Sent after the build is let go, so a slow cloud does not hold up another job of the same
  // build.
  co_await send_job_status(report, std::move(last));
  co_return outcome;
}

}  // namespace quorvel::agent
