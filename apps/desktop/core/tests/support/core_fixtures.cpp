/*
 * Builds the shared inputs of the core's tests: a fingerprint, a stored session, short realtime
 * timings and the JSON of a claimed job. The functions keep no state of their own; store_session
 * changes the fake cloud and the store passed to it.
 */
#include "core_fixtures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cloud/session.hpp"
#include "digest.hpp"
#include "vantle/info.hpp"

namespace quorvel::core_fixtures {

std::string fingerprint_of(const testing::FakeVantleInfo& info) {
  // The result is used without a check, so the info must hold enough to give a fingerprint.
  return *vantle::identity_fingerprint(
      vantle::VantleInfo{info.capabilities, info.model, info.name, info.os});
}

testing::IssuedSession store_session(testing::FakeCloud& cloud, core::SecretStore& store,
                                     std::string user) {
  // One reading of the clock serves both expiries, which therefore lie exactly 29 days apart.
  const auto now = cloud::unix_now_ms();
  const std::int64_t day = 24LL * 3600 * 1000;
  auto issued = cloud.issue_session(std::move(user), now + day, now + 30 * day);
  // A refusal is noted as a failure but does not stop here, so the issued session is returned in
  // either case.
  EXPECT_TRUE(
      store.set("session", cloud::session_json({issued.refresh_token, issued.refresh_expires_at,
                                                issued.session_id, issued.user_id})))
      << "session";
  EXPECT_TRUE(store.set("session-access",
                        cloud::access_token_json({issued.access_token, issued.access_expires_at})))
      << "session-access";
  return issued;
}

cloud::RealtimeTimings short_realtime_timings() {
  using namespace std::chrono_literals;
  cloud::RealtimeTimings t;
  t.signed_out_wait = 200ms;
  t.long_wait = 300ms;
  t.backoff_cap = 200ms;
  t.connect_limit = 2s;
  t.established_limit = 300ms;
  t.pong_limit = 300ms;
  t.confirm_limit = 300ms;
  t.poke_spacing = 400ms;
  t.close_limit = 200ms;
  return t;
}

std::string claim_json(const ClaimedInstall& claim) {
  // Doubled braces stand for single ones in the format. The app id is passed twice, for the job
  // and for the app, and the texts go in unescaped, so they must not hold quotes or backslashes.
  return fmt::format(
      R"({{"job":{{"id":"{}","vantleId":"{}","appId":"{}","status":"claimed",)"
      R"("buildId":"b-1","kind":"install"}},"vantleFingerprint":"{}",)"
      R"("app":{{"id":"{}","slug":"game-one","name":"Game One","platform":"android",)"
      R"("packageName":"com.example.game"}},)"
      R"("build":{{"id":"b-1","versionName":"1.0","versionCode":7,"sha256":"{}","size":{}}}}})",
      claim.job_id, claim.vantle_id, claim.app_id, claim.fingerprint, claim.app_id,
      testing::sha256_hex(claim.build), claim.build.size());
}

}  // namespace quorvel::core_fixtures
