// Job status reports against the fake cloud: attempts per status, the doubling waits, which
// failures are tried again, and the token refresh inside one attempt.
#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "agent/reports.hpp"
#include "install_support.hpp"

namespace quorvel::agent_test {
namespace {

using agent::JobStatus;
using testing::ScriptedAnswer;

// Unlike the result of job_status_path, the fake cloud's paths begin with a slash.
const std::string kPath = "/v1/desktop/vantle-jobs/job-1";

// The job id must be the one in kPath, or the routes and counts by path would miss the report.
agent::ReportTarget target_of(const World& w) {
  return agent::ReportTarget{"job-1", w.cloud_client, 100ms, 200ms};
}

// Answers the reports in turn from a list (0: close without an answer), 200 after it, and notes
// when each arrived.
struct Script {
  // Indexed by arrival number, so {502, 502} answers the first two requests with 502 and the third
  // with 200.
  std::vector<unsigned> answers;
  // Guards arrivals, which the handler fills on the fake's thread while the test reads it on its
  // own.
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  // The fake's thread wrote under the lock; take it once before the vectors go.
  ~Script() { std::lock_guard lock(mutex); }

  // Hands out a copy made under the lock, so the caller can walk it while the handler may still
  // append.
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex);
    return arrivals;
  }

  // The handler keeps a bare pointer to this Script, so the Script must outlive the World whose
  // cloud holds the route.
  testing::CloudHandler handler() {
    return [this](const testing::CloudRequestRecord&) {
      std::lock_guard lock(mutex);
      // Taken before the push, so the first request sees 0 and gets answers[0]; the size of
      // arrivals is the only position kept.
      const std::size_t n = arrivals.size();
      arrivals.push_back(std::chrono::steady_clock::now());
      if (n >= answers.size()) return ScriptedAnswer::json(200, "{}");
      if (answers[n] == 0) return ScriptedAnswer::close_no_answer();
      return testing::cloud_error(answers[n], "oops", "It went wrong.");
    };
  }
};

TEST(JobReports, AttemptsFollowTheStatusAndTheFailure) {
  struct Case {
    const char* name;
    JobStatus status;
    std::vector<unsigned> answers;
    std::size_t sendings;
  };
  // Three 502s are followed by the script's default 200, which makes four sendings. The row of
  // 500s lists five, so a fifth sending would show as a count of 5 instead of 4. A progress report
  // stops at its first failure, and so does any status answered 403, 404 or 409.
  const std::vector<Case> cases{
      {"a final report through three 502s", JobStatus::failed, {502, 502, 502}, 4},
      {"a final report answered 500 four times",
       JobStatus::cancelled,
       {500, 500, 500, 500, 500},
       4},
      {"a final report without an answer twice", JobStatus::installed, {0, 0}, 3},
      {"a progress report answered 503", JobStatus::downloading, {503}, 1},
      {"a progress report without an answer", JobStatus::installing, {0}, 1},
      {"a job the cloud no longer knows", JobStatus::installed, {404}, 1},
      {"a job in another state", JobStatus::failed, {409}, 1},
      {"a forbidden report", JobStatus::installed, {403}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the World so that it is destroyed after it, as the route's handler points
    // into it.
    Script script{c.answers, {}, {}};
    // A new World for each row starts the request count at zero.
    World w;
    w.cloud.route("PATCH", kPath, script.handler());
    run_sync(agent::send_job_status(target_of(w), agent::JobStatusReport{c.status}));
    EXPECT_EQ(w.cloud.count("PATCH", kPath), c.sendings);
  }
}

TEST(JobReports, TheWaitsDoubleFromTheFirstRetryDelay) {
  Script script{{502, 502, 502}, {}, {}};
  World w;
  w.cloud.route("PATCH", kPath, script.handler());
  run_sync(agent::send_job_status(target_of(w), agent::JobStatusReport{JobStatus::failed}));
  const auto arrivals = script.times();
  ASSERT_EQ(arrivals.size(), 4u);
  // The waits wanted are 100, 200 and 400 ms for i = 1, 2 and 3. Only the lower bound is checked,
  // because a busy machine can stretch a wait but not shorten it.
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    const auto wanted = 100ms * (1 << (i - 1));
    EXPECT_GE(arrivals[i] - arrivals[i - 1], wanted) << "wait " << i;
  }
}

TEST(JobReports, A401IsCuredByOneRefreshInsideTheAttempt) {
  World w;
  // Revoked at the cloud only: the client still holds the old token and sends it first, which
  // brings the 401.
  w.cloud.revoke_access_token(w.session.access_token);
  run_sync(agent::send_job_status(target_of(w), agent::JobStatusReport{JobStatus::installed}));
  const auto sent = w.cloud.requests_to("PATCH", kPath);
  // Two requests but one attempt: the same report goes again with the new token, without using up
  // one of the four attempts a final status has.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(w.cloud.refresh_count(), 1);
  const auto fresh = w.cloud.current_session(w.session.session_id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(sent[0].authorization, "Bearer " + w.session.access_token);
  EXPECT_EQ(sent[1].authorization, "Bearer " + fresh->access_token);
  EXPECT_EQ(sent[1].body, R"({"status":"installed"})");
}

// The fixed route answers 401 to the refreshed token too. One attempt therefore sends twice, and
// since a 401 may not pass, the remaining attempts of a final status are not used.
TEST(JobReports, A401TwiceIsGivenUpWhateverTheStatus) {
  World w;
  w.cloud.route("PATCH", kPath, testing::cloud_error(401, "unauthorized", "Sign in again."));
  run_sync(agent::send_job_status(target_of(w), agent::JobStatusReport{JobStatus::failed}));
  EXPECT_EQ(w.cloud.count("PATCH", kPath), 2u);
}

TEST(JobReports, NobodySignedInSendsNothing) {
  World w;
  // Both stored entries must go, so that neither a session nor an access token is left to send
  // with; the call still returns normally.
  w.secrets->remove("session");
  w.secrets->remove("session-access");
  run_sync(agent::send_job_status(target_of(w), agent::JobStatusReport{JobStatus::failed}));
  EXPECT_EQ(w.cloud.count("PATCH", kPath), 0u);
}

TEST(JobReports, AFailureBeforeTheStartCarriesTheVantlesWords) {
  World w;
  core::CoreError error{"vantle_refused", "The Vantle refused.", "disk full", 507};
  const auto failure = run_sync(agent::report_job_failure(target_of(w), error));
  const std::string text = "The Vantle refused. \u2014 the Vantle said: disk full";
  // The returned failure carries the joined sentence as its message but keeps the Vantle's bare
  // words in vantleMessage. The report sent to the cloud differs: its vantleMessage is the whole
  // joined text.
  EXPECT_EQ(failure.message, text);
  EXPECT_EQ(failure.vantleMessage, "disk full");
  // Comparing the whole list also proves that a single report went out; ordered_json keeps status
  // ahead of vantleMessage, as in the body sent.
  EXPECT_EQ(w.reports(),
            std::vector<std::string>{
                nlohmann::ordered_json({{"status", "failed"}, {"vantleMessage", text}}).dump()});
}

}  // namespace
}  // namespace quorvel::agent_test
