// The install commands' argument checks, the job view and the answers after a refused cancel.
#include "commands/installs.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::app {
namespace {

constexpr const char* kV = "01HX000000000000000000VANT";
constexpr const char* kA = "01HX0000000000000000000APP";
constexpr const char* kB = "01HX0000000000000000000B1D";

// Starts from two valid ids and lays the row's keys over them; update replaces a key that is
// already there, which is how a row swaps in a bad appId. It cannot take a key away, so the row
// without appId builds its own object.
nlohmann::json args(nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json out{{"vantleId", kV}, {"appId", kA}};
  out.update(extra);
  return out;
}

// A switch needs a build. When buildId is absent or null the answer says so, but when one is given
// and malformed, the ULID check answers instead.
TEST(InstallArgs, ChecksInTheirOrder) {
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* detail;
  };
  const std::vector<Case> cases{
      {"both ids bad", {{"vantleId", "x"}, {"appId", "y"}}, "vantleId must be a ULID"},
      {"lower-case app", args({{"appId", "01hx0000000000000000000app"}}), "appId must be a ULID"},
      {"switch with a bad build", args({{"switching", true}, {"buildId", "bad"}}),
       "buildId must be a ULID"},
      {"switch names no build", args({{"switching", true}}),
       "a switch must name the buildId to switch to"},
      {"switch with null build", args({{"switching", true}, {"buildId", nullptr}}),
       "a switch must name the buildId to switch to"},
      {"bad build", args({{"buildId", "01HX000000000000000000BLDI"}}), "buildId must be a ULID"},
      {"missing app", {{"vantleId", kV}}, "missing field `appId`"},
  };
  for (const auto& c : cases) {
    auto read = read_install_args(c.args);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message,
              std::string("That request was not understood: ") + c.detail + ".")
        << c.name;
  }
  // The accepted case also shows that a null removeFirst reads as false and that an unknown key
  // does no harm.
  auto read = read_install_args(
      args({{"buildId", kB}, {"switching", true}, {"removeFirst", nullptr}, {"extra", 1}}));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->buildId, kB);
  EXPECT_TRUE(read->switching);
  EXPECT_FALSE(read->removeFirst);
}

TEST(JobArgs, AJobIdThatIsAUlid) {
  EXPECT_EQ(read_job_args({{"jobId", kV}}), std::string(kV));
  // The three ways to fail: no jobId, a malformed one, and one that is not a string.
  for (auto bad : {nlohmann::json::object(), nlohmann::json{{"jobId", "01hx"}},
                   nlohmann::json{{"jobId", 5}}}) {
    EXPECT_FALSE(read_job_args(bad)) << bad.dump();
  }
  EXPECT_EQ(read_job_args({{"jobId", "nope"}}).error().message,
            "That request was not understood: jobId must be a ULID.");
}

// The seven known keys come first in a fixed order, with null for the ones the job lacks.
// Everything else the cloud sent is kept and follows in byte order, so Alpha comes before
// createdAt because capitals sort below small letters.
TEST(JobView, SevenKeysThenTheOthersInByteOrder) {
  // The keys are deliberately shuffled, so the order in the output cannot come from the input. The
  // progress is sent as the integer 1 and comes out as 1.0, since it is held as a double.
  auto job = cloud::decode_vantle_job(
      R"({"zeta":[1],"status":"queued","appId":"a","id":"j","Alpha":true,"vantleId":"v",)"
      R"("progress":1,"createdAt":5})");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(write_vantle_job(*job).dump(),
            R"({"id":"j","vantleId":"v","appId":"a","buildId":null,"status":"queued",)"
            R"("progress":1.0,"vantleMessage":null,"Alpha":true,"createdAt":5,"zeta":[1]})");
  // JSON has no infinity. The check is on the value itself, not on its dumped text, so the view
  // must already hold null before anything is written out.
  job->progress = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(write_vantle_job(*job)["progress"].is_null());
  job->progress = 0.25;
  EXPECT_EQ(write_vantle_job(*job)["progress"], 0.25);
}

// When the cloud refuses a cancel, the job's status decides what the user is told. A job that is
// already cancelled counts as success, because the wish is fulfilled.
TEST(CancelConflict, TheJobStatusDecides) {
  struct Case {
    std::optional<std::string> status;
    const char* code;  // none: null
    const char* message;
  };
  // Statuses are matched exactly: "Cancelled" with a capital gets the general answer, as does a
  // job whose status could not be read. A job still shown as queued gets it too, since the refused
  // cancel contradicts that status.
  const std::vector<Case> cases{
      {"cancelled", nullptr, nullptr},
      {"failed", "too_late", "That install has already ended: it did not go through."},
      {"installed", "too_late", "That install has already finished."},
      {"expired", "too_late",
       "That install has already ended: it waited too long to be picked up."},
      {"claimed", "error",
       "Another computer is running that install. It can be stopped there, until the build starts "
       "going to the Vantle."},
      {"downloading", "error", nullptr},
      {"installing", "error", nullptr},
      {"queued", "too_late", "That install has already started, or already ended."},
      {"Cancelled", "too_late", "That install has already started, or already ended."},
      {std::nullopt, "too_late", "That install has already started, or already ended."},
  };
  for (const auto& c : cases) {
    auto answer = cancel_conflict_answer(c.status);
    const std::string name = c.status.value_or("(unread)");
    if (!c.code) {
      EXPECT_TRUE(answer) << name;
      continue;
    }
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().code, c.code) << name;
    // Rows without a message pin the code alone, so the wording for downloading and installing can
    // change without breaking this test.
    if (c.message) {
      EXPECT_EQ(answer.error().message, c.message) << name;
    }
    // These answers are made up from the status, so they carry neither words from the Vantle nor
    // an HTTP status.
    EXPECT_FALSE(answer.error().vantle_message);
    EXPECT_FALSE(answer.error().http_status);
  }
}

}  // namespace
}  // namespace quorvel::app
