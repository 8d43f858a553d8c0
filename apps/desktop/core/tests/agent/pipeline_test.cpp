// The pipeline's pure parts: the artifact name, the plan, the job view of each step, the step
// sink's throttle, the outcome of a failed upload and the final report.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/pipeline.hpp"

namespace quorvel::agent {
namespace {

// The slug and platform are the only parts that vary. The fixed id "app-1" matters too, because
// the artifact name falls back on it when the slug is empty.
cloud::ClaimedApp game(std::string slug, std::string platform = "android") {
  return cloud::ClaimedApp{"app-1", std::move(slug), "Game", std::move(platform), "com.game"};
}

// Two values are odd on purpose: the space in the id must come out as %20 in the download address,
// and the negative size must become 0 in the plan.
cloud::LibraryBuild build_of(std::string version_name, std::int64_t code) {
  cloud::LibraryBuild b;
  b.id = "b 1";
  b.versionName = std::move(version_name);
  b.versionCode = code;
  b.sha256 = std::string(64, 'a');
  b.size = -5;
  return b;
}

// The progress of 0.25 equals none of the values expected further down, so a view or event that
// let the job's old progress through would fail its check.
cloud::VantleJob job() {
  cloud::VantleJob j;
  j.id = "job-1";
  j.vantleId = "v";
  j.appId = "app-1";
  j.status = "claimed";
  j.progress = 0.25;
  return j;
}

// The name is slug, version name and version code joined by dashes, with .webapp.zip for the web
// platform and .apk for android.
TEST(ArtifactName, BuiltFromTheClaimAndMadeSafe) {
  struct Case {
    cloud::ClaimedApp app;
    cloud::LibraryBuild build;
    std::string name;
  };
  // In the third row "../up" loses its leading dots and its slash turns into an underscore, giving
  // "_up"; the slash and the newline of "1/2\n" do the same, and the code -1 adds its own dash,
  // hence "--1". In the fourth row 100 letters are cut to 72, which with the 8 characters of
  // "-1-1.apk" makes 80, so the version, code and extension survive a long slug.
  const std::vector<Case> cases{
      {game("star-run"), build_of("1.2.0", 120), "star-run-1.2.0-120.apk"},
      {game("", "web"), build_of("1.0", 5), "app-1-1.0-5.webapp.zip"},
      {game("../up"), build_of("1/2\n", -1), "_up-1_2_--1.apk"},
      {game(std::string(100, 's')), build_of("1", 1), std::string(72, 's') + "-1-1.apk"},
      {game("...x"), build_of("1", 1), "x-1-1.apk"},
  };
  for (const auto& c : cases) EXPECT_EQ(artifact_name(c.app, c.build), c.name);
}

TEST(InstallPlanOf, TheClaimsFieldsAndTheDownloadAddress) {
  cloud::VantleJobClaim claim;
  claim.job = job();
  claim.app = game("star-run", "web");
  claim.build = build_of("1.2.0", 120);
  claim.build.signingCertSha256 = "cert";
  claim.installedCertificate = "old";
  // The last two arguments are removal first and switching, in that order. They differ here so
  // that swapping them would show.
  const auto plan = make_install_plan(claim, "https://api.example", true, false);
  EXPECT_TRUE(plan.web);
  EXPECT_EQ(plan.downloadUrl, "https://api.example/v1/builds/b%201/download");
  // The plan's size is unsigned. The build's -5 has to be clamped, as a plain conversion would
  // wrap round to a huge number.
  EXPECT_EQ(plan.size, 0u);
  EXPECT_EQ(plan.artifactName, "star-run-1.2.0-120.webapp.zip");
  // The two certificates have different sources: the new one belongs to the build, the installed
  // one to the claim itself.
  EXPECT_EQ(plan.signingCert, "cert");
  EXPECT_EQ(plan.installedCert, "old");
  EXPECT_TRUE(plan.removeFirst);
  EXPECT_FALSE(plan.switching);
}

// Several steps share one job status, so the status alone does not tell the steps apart: verifying
// counts as a full download, removing as an install at 0 and finishing as an install at 1.
TEST(JobView, StatusAndProgressByStep) {
  struct Case {
    JobStep step;
    std::optional<double> fraction;
    std::string status;
    std::optional<double> progress;
  };
  // Preparing ignores the fraction it is given, while downloading without a fraction has no
  // progress at all rather than 0.
  const std::vector<Case> cases{
      {JobStep::preparing, 0.5, "claimed", std::nullopt},
      {JobStep::downloading, 0.5, "downloading", 0.5},
      {JobStep::downloading, std::nullopt, "downloading", std::nullopt},
      {JobStep::verifying, std::nullopt, "downloading", 1.0},
      {JobStep::removing, std::nullopt, "installing", 0.0},
      {JobStep::installing, 0.75, "installing", 0.75},
      {JobStep::finishing, std::nullopt, "installing", 1.0},
  };
  for (const auto& c : cases) {
    const auto view = job_view_for(job(), c.step, c.fraction);
    EXPECT_EQ(view.status, c.status) << job_step_word(c.step);
    EXPECT_EQ(view.progress, c.progress) << job_step_word(c.step);
    EXPECT_EQ(view.id, "job-1");
  }
}

// Eight calls give five events. A repeat of the same step inside the window is dropped, but a
// change of step passes at once, and so does a transfer that reaches its total.
TEST(StepSink, RepeatsWithin100msAreDroppedUnlessTheyComplete) {
  std::vector<JobEvent> events;
  JobStepSink sink(job(), [&events](const JobEvent& e) { events.push_back(e); });
  sink.on_job_step({Transfer{0, 100}, JobStep::downloading});
  sink.on_job_step({Transfer{10, 100}, JobStep::downloading});   // dropped
  sink.on_job_step({Transfer{100, 100}, JobStep::downloading});  // completes
  sink.on_job_step({std::nullopt, JobStep::verifying});
  sink.on_job_step({std::nullopt, JobStep::done});  // the task's, not the pipeline's
  // This passes although no time has gone by, because the last step sent was verifying.
  sink.on_job_step({Transfer{0, 0}, JobStep::installing});
  sink.on_job_step({Transfer{0, std::nullopt}, JobStep::installing});  // dropped
  // Waiting 120 ms outlasts the 100 ms window, so the next event of the same step goes through
  // without completing anything.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  sink.on_job_step({Transfer{5, std::nullopt}, JobStep::installing});

  // A fatal check, since the lines below index up to events[4].
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].bytesDone, 0u);
  EXPECT_EQ(events[0].bytesTotal, 100u);
  EXPECT_EQ(events[0].job.progress, 0.0);
  EXPECT_EQ(events[1].bytesDone, 100u);
  EXPECT_EQ(events[1].job.progress, 1.0);
  EXPECT_EQ(events[2].step, JobStep::verifying);
  EXPECT_EQ(events[2].bytesDone, std::nullopt);
  EXPECT_EQ(events[3].step, JobStep::installing);
  EXPECT_EQ(events[3].job.progress, 0.0) << "a total of 0 is a fraction of 0";
  EXPECT_EQ(events[4].bytesTotal, std::nullopt);
  EXPECT_EQ(events[4].job.progress, std::nullopt);
  // The sink never fills in a removal reason.
  for (const auto& e : events) EXPECT_EQ(e.removeFirst, std::nullopt);
}

TEST(UploadOutcome, WhatTheVantlesRefusalMeans) {
  const auto refusal = [](unsigned status, std::string body) {
    return vantle::VantleError::refused(static_cast<std::uint16_t>(status), body);
  };
  struct Case {
    const char* name;
    vantle::VantleError error;
    bool switching;
    // The index of the expected alternative in the outcome variant: 1 is NeedsRemoval, 2 is
    // Failed.
    std::size_t kind;
    std::string message;
    std::optional<std::string> words;
  };
  // A downgrade code is found in either the message or the error field, in any letter case and
  // with text around it, and asks for removal whether or not the user is switching. Any other
  // refusal asks for removal only when switching and only if the Vantle gave words. A time-out
  // stays a failure even while switching.
  const std::vector<Case> cases{
      {"downgrade", refusal(400, R"({"message":"x install_failed_version_downgrade"})"), false, 1,
       "", "x install_failed_version_downgrade"},
      {"downgrade while switching", refusal(400, R"({"error":"INSTALL_FAILED_VERSION_DOWNGRADE"})"),
       true, 1, "", "INSTALL_FAILED_VERSION_DOWNGRADE"},
      {"switch refused", refusal(409, R"({"message":"no"})"), true, 1, "", "no"},
      {"refused with words", refusal(409, R"({"message":"no"})"), false, 2, "no", "no"},
      {"refused without words", refusal(409, ""), true, 2, "the Vantle refused (HTTP 409)",
       std::nullopt},
      {"time-out", vantle::VantleError::timeout(), true, 2, "the Vantle did not answer in time",
       std::nullopt},
      {"unreadable file", vantle::VantleError::file_read("not a file"), false, 2,
       "the file could not be read (not a file)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = upload_failure_outcome(c.error, c.switching);
    // Fatal, because std::get<Failed> below throws when the outcome holds another kind.
    ASSERT_EQ(outcome.index(), c.kind);
    if (const auto* removal = std::get_if<NeedsRemoval>(&outcome)) {
      EXPECT_EQ(removal->vantleMessage, c.words);
    } else {
      const auto& failure = std::get<Failed>(outcome).failure;
      EXPECT_EQ(failure.message, c.message);
      EXPECT_EQ(failure.vantleMessage, c.words);
    }
  }
}

TEST(FinalReport, OneReportPerOutcomeWithItsTextCut) {
  std::string long_words;
  // Each round adds one two-byte character, so the text is 9000 characters but 18000 bytes. The
  // report keeps 16000 bytes, which is 8000 whole characters; a limit counted in characters would
  // have left the text uncut.
  for (int i = 0; i < 9000; ++i) long_words += "\xc3\xa9";
  vantle::UploadAnswer answer;
  answer.message = "ok";
  struct Case {
    InstallOutcome outcome;
    JobStatusReport report;
  };
  // When a failure has both a sentence and the Vantle's words, the words win; the sentence is
  // reported only without them. A removal reason is set for NeedsRemoval alone, though its status
  // is failed like any other failure.
  const std::vector<Case> cases{
      {Installed{answer}, {JobStatus::installed, std::nullopt, "ok", std::nullopt}},
      {Installed{}, {JobStatus::installed}},
      {NeedsRemoval{RemoveFirstReason::older_build, "older"},
       {JobStatus::failed, std::nullopt, "older", RemoveFirstReason::older_build}},
      {NeedsRemoval{RemoveFirstReason::signature_changed, std::nullopt},
       {JobStatus::failed, std::nullopt, std::nullopt, RemoveFirstReason::signature_changed}},
      {Failed{InstallFailure{"The download failed (HTTP 404).", std::nullopt}},
       {JobStatus::failed, std::nullopt, "The download failed (HTTP 404).", std::nullopt}},
      {Failed{InstallFailure{"sentence", "words"}},
       {JobStatus::failed, std::nullopt, "words", std::nullopt}},
      {Failed{InstallFailure{"sentence", long_words}},
       {JobStatus::failed, std::nullopt, long_words.substr(0, 16000), std::nullopt}},
      {Cancelled{}, {JobStatus::cancelled}},
  };
  for (const auto& c : cases) EXPECT_EQ(final_report(c.outcome), c.report) << c.outcome.index();
}

}  // namespace
}  // namespace quorvel::agent
