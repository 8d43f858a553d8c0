// Job records: kept keys written back in byte order, the number rules, the creation body and
// the claim's records.
#include <string>

#include <gtest/gtest.h>

#include "cloud/jobs.hpp"
#include "json/json_text.hpp"

namespace quorvel::cloud {
namespace {

using platform::json::dump_json;

// Keys the record does not model survive a read and a write. Byte order puts capitals first, then
// the underscore, then small letters: "Zed" (5A), "_x" (5F), "claimedBy" (63), "zeta" (7A).
TEST(JobRecord, KeepsOtherKeysAndWritesThemAfterTheKnownOnesInByteOrder) {
  auto job = decode_vantle_job(
      R"({"zeta":[1,{"b":2}],"status":"queued","claimedBy":"d-1","id":"j","appId":"a",)"
      R"("Zed":null,"vantleId":"v","progress":1,"_x":true})");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->progress, 1.0);
  EXPECT_EQ(job->buildId, std::nullopt);
  EXPECT_EQ(job->other.at("claimedBy"), "d-1");
  // Progress is held as a floating-point number, so the 1 that was read is written as 1.0. Known
  // fields without a value are written as null, not left out.
  EXPECT_EQ(dump_json(vantle_job_json(*job)),
            R"({"id":"j","vantleId":"v","appId":"a","buildId":null,"status":"queued",)"
            R"("progress":1.0,"vantleMessage":null,"Zed":null,"_x":true,"claimedBy":"d-1",)"
            R"("zeta":[1,{"b":2}]})");
}

TEST(JobRecord, RefusesWhatIsWrong) {
  struct Bad {
    const char* body;
    const char* error;
  };
  // A required status may be neither absent nor null, and a number in quotes is not accepted as
  // progress.
  const std::vector<Bad> bad{
      {R"({"id":"j","vantleId":"v","appId":"a"})", "missing field `status`"},
      {R"({"id":"j","vantleId":"v","appId":"a","status":null})", "null"},
      {R"({"id":"j","id":"k","vantleId":"v","appId":"a","status":"s"})", "duplicate field `id`"},
      {R"({"id":"j","vantleId":"v","appId":"a","status":"s","progress":"1"})", "progress"},
  };
  for (const auto& b : bad) {
    auto result = decode_vantle_job(b.body);
    ASSERT_FALSE(result) << b.body;
    EXPECT_NE(result.error().find(b.error), std::string::npos) << result.error();
  }
  // Null is fine for the optional fields and reads the same as leaving them out.
  auto nulls = decode_vantle_job(
      R"({"id":"j","vantleId":"v","appId":"a","status":"s","progress":null,"buildId":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(nulls->progress, std::nullopt);
}

// Here a missing build drops the key altogether, unlike the job record, which writes null. The
// automatic source is spelled "auto" in the body.
TEST(JobCreation, LeavesBuildIdOutWhenThereIsNone) {
  EXPECT_EQ(dump_json(create_job_body("v", "a", std::nullopt, JobSource::automatic)),
            R"({"vantleId":"v","appId":"a","source":"auto"})");
  EXPECT_EQ(dump_json(create_job_body("v", "a", "b", JobSource::desktop)),
            R"({"vantleId":"v","appId":"a","buildId":"b","source":"desktop"})");
}

// The claim nests a job, a build and an app, and ignores unknown members such as "more".
TEST(JobClaim, ReadsOptionalPartsAndRefusesMissingOnes) {
  const std::string job = R"({"id":"j","vantleId":"v","appId":"a","status":"claimed"})";
  const std::string build =
      R"({"id":"b","versionName":"1","versionCode":1,"sha256":"00","size":3})";
  auto claim = decode_vantle_job_claim(
      R"({"job":)" + job + R"(,"vantleFingerprint":"f","build":)" + build +
      R"(,"app":{"id":"a","platform":"android","packageName":"p"},"more":1})");
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(claim->installedCertificate, std::nullopt);
  // The two text fields that the app leaves out become empty strings.
  EXPECT_EQ(claim->app, (ClaimedApp{"a", "", "", "android", "p"}));

  auto missing =
      decode_vantle_job_claim(R"({"job":)" + job + R"(,"build":)" + build +
                              R"(,"app":{"id":"a","platform":"android","packageName":"p"}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `vantleFingerprint`");
  // A slug may be absent but not null, so null does not fall back to the default.
  EXPECT_FALSE(decode_claimed_app(R"({"id":"a","slug":null,"platform":"x","packageName":"p"})"));
}

}  // namespace
}  // namespace quorvel::cloud
