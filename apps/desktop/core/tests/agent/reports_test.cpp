// The body of a job status report and the rules of its attempts.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "agent/reports.hpp"
#include "platform/json/json_text.hpp"

namespace quorvel::agent {
namespace {

// Each body is compared as dumped text, so the key order counts as much as the values: status,
// progress, vantleMessage, removeFirst. An empty optional drops its key instead of writing null.
TEST(JobStatusBody, KeysInOrderEachOnlyWhenPresent) {
  struct Case {
    // The braces fill it in the order status, progress, message, remove-first reason, and a row
    // leaves off the trailing parts it has no value for.
    JobStatusReport report;
    const char* body;
  };
  // A progress of 0.0 is present and must be sent. NaN has no JSON form, so its key stays with
  // null. The lone byte ff is not valid UTF-8 and comes out as U+FFFD, the bytes ef bf bd, rather
  // than failing the dump.
  const std::vector<Case> cases{
      {{JobStatus::installed}, R"({"status":"installed"})"},
      {{JobStatus::cancelled}, R"({"status":"cancelled"})"},
      {{JobStatus::downloading, 0.0}, R"({"status":"downloading","progress":0.0})"},
      {{JobStatus::installing, 0.5}, R"({"status":"installing","progress":0.5})"},
      {{JobStatus::installing, std::numeric_limits<double>::quiet_NaN()},
       R"({"status":"installing","progress":null})"},
      {{JobStatus::failed, std::nullopt, std::nullopt, RemoveFirstReason::older_build},
       R"({"status":"failed","removeFirst":"older_build"})"},
      {{JobStatus::failed, std::nullopt, "no room", RemoveFirstReason::switch_refused},
       R"({"status":"failed","vantleMessage":"no room","removeFirst":"switch_refused"})"},
      {{JobStatus::failed, std::nullopt, "ends \xff", std::nullopt},
       "{\"status\":\"failed\",\"vantleMessage\":\"ends \xef\xbf\xbd\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::json::dump_json(job_status_body(c.report)), c.body);
  }
  // Asked directly, the helper turns no reason into null, unlike the body, which leaves the key
  // out.
  EXPECT_EQ(remove_first_reason(std::nullopt), cloud::JsonValue(nullptr));
  EXPECT_EQ(remove_first_reason(RemoveFirstReason::signature_changed), "signature_changed");
}

TEST(JobStatusBody, ThePathEncodesTheJobId) {
  EXPECT_EQ(job_status_path("01HJOB"), "v1/desktop/vantle-jobs/01HJOB");
  // The id has to stay one path segment: a bare slash would split it in two, so it becomes %2F,
  // and the space becomes %20.
  EXPECT_EQ(job_status_path("a/b c"), "v1/desktop/vantle-jobs/a%2Fb%20c");
}

TEST(JobReportRules, AttemptsAndWhatMayPass) {
  // Progress statuses get a single sending; the three final ones get four, the first plus three
  // retries.
  EXPECT_EQ(report_attempts(JobStatus::downloading), 1);
  EXPECT_EQ(report_attempts(JobStatus::installing), 1);
  EXPECT_EQ(report_attempts(JobStatus::installed), 4);
  EXPECT_EQ(report_attempts(JobStatus::failed), 4);
  EXPECT_EQ(report_attempts(JobStatus::cancelled), 4);

  struct Case {
    cloud::CloudError error;
    bool passes;
  };
  // Only a missing answer or a status from 500 up may pass, with 499 and 500 marking the edge. A
  // 200 that can't be read doesn't count as passing.
  const std::vector<Case> cases{
      {cloud::CloudError::unreachable("it took too long to answer"), true},
      {cloud::CloudError::api("e", "m", 500), true},
      {cloud::CloudError::api("e", "m", 503), true},
      {cloud::CloudError::api("e", "m", 499), false},
      {cloud::CloudError::api("e", "m", 401), false},
      {cloud::CloudError::api("e", "m", 409), false},
      {cloud::CloudError::signed_out(), false},
      {cloud::CloudError::unexpected(200, "not json"), false},
      {cloud::CloudError::store(cloud::StoreError::invalid_name()), false},
  };
  for (const auto& c : cases) EXPECT_EQ(report_may_pass(c.error), c.passes) << c.error.kind.index();
}

TEST(JobReportRules, DoublingSaturates) {
  EXPECT_EQ(saturating_add(std::chrono::seconds(1), std::chrono::seconds(1)),
            std::chrono::seconds(2));
  // A plain signed addition would overflow here, so the sum stops at the maximum; one nanosecond
  // past the top is enough to need that.
  EXPECT_EQ(saturating_add(Duration::max(), Duration::max()), Duration::max());
  EXPECT_EQ(saturating_add(Duration::max(), std::chrono::nanoseconds(1)), Duration::max());
}

}  // namespace
}  // namespace quorvel::agent
