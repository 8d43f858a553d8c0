// What tests of the core and of the program set up the same way on the loopback peers: the
// fingerprint the core gives a fake Vantle, a signed-in session kept as the program keeps it,
// short realtime timings, and the cloud's answer to the claim of an install job.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cloud/realtime.hpp"
#include "fake_cloud.hpp"
#include "fake_vantle.hpp"
#include "secret_store.hpp"

namespace quorvel::core_fixtures {

// The identity fingerprint of a fake Vantle with this info.
std::string fingerprint_of(const testing::FakeVantleInfo& info = {});

// A session the fake cloud issued to `user` (access for a day, refresh for thirty days), stored
// under "session" and "session-access"; a store that refuses it fails the test.
testing::IssuedSession store_session(testing::FakeCloud& cloud, core::SecretStore& store,
                                     std::string user = "user-1");

// Realtime timings short enough for tests that wait for the realtime task: quick waits and
// back-off, and short limits on connecting, pongs, confirmations and closing.
cloud::RealtimeTimings short_realtime_timings();

// The ids and build of a claimed install job: app "Game One" ("game-one", com.example.game), build
// "b-1" version "1.0" (code 7) whose digest and size are those of `build`.
struct ClaimedInstall {
  std::string_view job_id;
  std::string_view vantle_id;
  std::string_view app_id;
  std::string_view fingerprint;
  std::string_view build;
};

// The cloud's answer to the claim.
std::string claim_json(const ClaimedInstall& claim);

}  // namespace quorvel::core_fixtures
