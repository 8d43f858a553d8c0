/*
 * Sets up the folders, keyring and fake peers that a core test runs on, and makes cloud clients
 * for them. The constructor settles the keyring first, because sign_in, know_device and
 * vantle_context all work on the same store. The fingerprint made there links the known entry, its
 * token and the sync path.
 */
#include "core_world.hpp"

#include <gtest/gtest.h>

#include "core_fixtures.hpp"
#include "env.hpp"
#include "vantle/known.hpp"

namespace quorvel::core_fixtures {

using namespace std::chrono_literals;

CoreWorld::CoreWorld(std::string_view temp_prefix, std::shared_ptr<core::SecretStore> real_store)
    : temp(temp_prefix), fingerprint(fingerprint_of()) {
  // With a real store given, secrets stays null, so only store may be relied on in both cases.
  if (real_store) {
    store = std::move(real_store);
  } else {
    secrets = std::make_shared<core::MemorySecretStore>();
    store = secrets;
  }
  testing::clear_proxy_env();
}

testing::IssuedSession CoreWorld::sign_in(std::string user) {
  return store_session(cloud, *store, std::move(user));
}

// A failed ASSERT leaves only this method; the calling test runs on with the failure recorded.
void CoreWorld::know_device(std::optional<std::string> vantle_id, bool paired) {
  vantle::KnownVantle entry;
  entry.fingerprint = fingerprint;
  entry.name = "Test Vantle";
  entry.address = device.address_text();
  entry.vantleId = std::move(vantle_id);
  ASSERT_TRUE(vantle::save_known_vantles(data_folder / "vantles.json", {entry}));
  if (paired) {
    ASSERT_TRUE(store->set("vantle-token." + fingerprint, std::string(testing::kFakeVantleToken)));
  }
}

std::string CoreWorld::sync_path() const {
  return "/v1/desktop/vantles/" + fingerprint;
}

// Each call makes a new client and a new known store, while the keyring and the data folder are
// shared with this world.
std::shared_ptr<vantle::VantleContext> CoreWorld::vantle_context() const {
  auto ctx = std::make_shared<vantle::VantleContext>();
  ctx->data_folder = data_folder;
  // The folder lies under the temporary root, which keeps the tests away from the user's own home.
  ctx->companion_folder = root / "home" / ".config" / "vantle-connect";
  ctx->secrets = store;
  ctx->client = vantle::new_vantle_client();
  ctx->known = vantle::new_known_store(data_folder);
  ctx->probe_timeout = 2s;
  ctx->request_timeout = 3s;
  ctx->sweep = false;
  ctx->mdns = vantle::MdnsSetting::off;
  ctx->allow_loopback = true;
  return ctx;
}

std::shared_ptr<cloud::CloudClient> cloud_client_on(const std::string& origin,
                                                    std::shared_ptr<core::SecretStore> store,
                                                    platform::net::Duration request_timeout,
                                                    std::optional<std::filesystem::path> extra_ca) {
  cloud::CloudClientOptions options;
  options.origin = origin;
  options.version = "1.2.3";
  options.store = std::move(store);
  options.allow_loopback_http = true;
  options.extra_ca_file = std::move(extra_ca);
  options.request_timeout = request_timeout;
  auto client = cloud::CloudClient::create(std::move(options));
  if (!client) {
    // The failure does not end the test, so a caller has to expect null.
    ADD_FAILURE() << "cloud client: " << client.error();
    return nullptr;
  }
  return *client;
}

}  // namespace quorvel::core_fixtures
