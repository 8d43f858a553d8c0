// The whole Vantle side with the real keyring: pair by code with a fake Vantle, list its games
// through a sync, find a game on it. Run by keyring_session.sh inside a private session bus.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "keychain_store.hpp"
#include "link/lookups.hpp"
#include "link/pairing.hpp"
#include "link_support.hpp"
#include "vantle/pairing.hpp"
#include "vantle/resolve.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::sync_test {
namespace {

TEST(KeyringEndToEnd, PairSyncAndFindAGame) {
  const char* mode = std::getenv("QUORVEL_KEYRING_MODE");
  if (!mode || std::string(mode) != "keyring")
    GTEST_SKIP() << "needs the private keyring session of keyring_session.sh";

  // A service name of its own, so nothing of a real installation is ever touched.
  World w(std::make_shared<core::KeychainStore>("app.quorvel.desktop.sync-test"));
  w.sign_in();
  w.route_cloud();
  w.device.set_pairing_code("246810");
  w.device.set_tokens({std::string(testing::kFakeVantlePairedToken)});
  w.device.set_apps({testing::FakeVantleApp{"on-device-1", "Game", "com.example.game", std::nullopt,
                                            "4.2", 42, false}});

  auto checked = run_sync(vantle::check_vantle_info(w.ctx, w.device.address_text()));
  ASSERT_TRUE(checked) << checked.error().message;
  const auto client_id = run_sync(vantle::pairing_client_id(w.ctx));
  auto reply = run_sync(vantle::pair_with_code(checked->api, client_id, "246810"));
  ASSERT_TRUE(reply) << vantle::pairing_error(reply.error()).message;
  ASSERT_TRUE(run_sync(vantle::save_vantle_token(w.ctx, checked->fingerprint, reply->token)));
  auto kept = w.store->get("vantle-token." + checked->fingerprint);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::optional<std::string>(testing::kFakeVantlePairedToken));

  auto remembered = run_sync(link::remember_vantle(w.core, checked->fingerprint, checked->hit));
  ASSERT_TRUE(remembered) << remembered.error().message;
  EXPECT_FALSE(remembered->sync_error);

  auto synced = run_sync(link::read_vantle_apps(w.core, checked->fingerprint));
  ASSERT_TRUE(synced) << synced.error().message;
  const std::vector<cloud::SyncedApp> games{{"app-1", 42, "4.2"}, {"app-3", 42, "4.2"}};
  EXPECT_EQ(synced->apps, games);

  auto resolved = run_sync(vantle::resolve_known_vantle(w.ctx, synced->vantleId));
  ASSERT_TRUE(resolved) << resolved.error().message;
  auto app = run_sync(link::find_game_on_vantle(w.core, *resolved, "app-1"));
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ(app->id, "on-device-1");

  for (const char* entry : {"session", "session-access"}) (void)w.store->remove(entry);
  (void)w.store->remove("vantle-token." + checked->fingerprint);
}

}  // namespace
}  // namespace quorvel::sync_test
