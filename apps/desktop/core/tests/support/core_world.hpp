// The surroundings of a core under test, set up alike by the core's tests on loopback: temporary
// folders, the fake cloud and a fake Vantle, a keyring (in memory unless a real one is given) and
// the fingerprint the core gives the fake Vantle. A test's world adds what it builds on them: a
// core link, an install context or the whole core with its agent.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloud/client.hpp"
#include "fake_cloud.hpp"
#include "fake_vantle.hpp"
#include "secret_store.hpp"
#include "temp_dir.hpp"
#include "vantle/core_context.hpp"

namespace quorvel::core_fixtures {

struct CoreWorld {
  // The temporary folder is named after `temp_prefix`; `real_store` takes the place of the
  // in-memory keyring. The environment's proxy settings are cleared.
  explicit CoreWorld(std::string_view temp_prefix,
                     std::shared_ptr<core::SecretStore> real_store = nullptr);
  CoreWorld(const CoreWorld&) = delete;
  CoreWorld& operator=(const CoreWorld&) = delete;

  // A session for `user` kept in `store` (see store_session).
  testing::IssuedSession sign_in(std::string user = "user-1");

  // The fake Vantle known at its address as "Test Vantle" with the given cloud id, the only
  // entry of the known list; its pairing token in the keyring unless `paired` is false.
  void know_device(std::optional<std::string> vantle_id, bool paired = true);

  // Where the core sends the fake Vantle's sync.
  std::string sync_path() const;

  // A Vantle context as the core makes one, on `data_folder` and `store`: loopback Vantles
  // allowed, no sweep, no mDNS, probes of 2 s and requests of 3 s.
  std::shared_ptr<vantle::VantleContext> vantle_context() const;

  testing::TempDir temp;
  std::filesystem::path root = temp.path();
  // The program's data folder under `root`, where the core keeps the known list.
  std::filesystem::path data_folder = root / "data" / "app.quorvel.desktop";
  testing::FakeCloud cloud;
  testing::FakeVantle device;
  // The in-memory keyring (null when a real one was given) and the keyring in use.
  std::shared_ptr<core::MemorySecretStore> secrets;
  std::shared_ptr<core::SecretStore> store;
  std::string fingerprint;
};

// A cloud client on `origin` (version "1.2.3", loopback http allowed) that keeps its session in
// `store`; one that cannot be made fails the test and is null.
std::shared_ptr<cloud::CloudClient> cloud_client_on(
    const std::string& origin, std::shared_ptr<core::SecretStore> store,
    platform::net::Duration request_timeout = cloud::kRequestTimeout,
    std::optional<std::filesystem::path> extra_ca = std::nullopt);

}  // namespace quorvel::core_fixtures
