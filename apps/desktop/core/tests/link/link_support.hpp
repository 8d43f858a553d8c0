// A core link on temporary folders against a fake cloud and a fake Vantle on loopback: the
// shared world's keyring (in memory unless a real one is given) for the session and the pairing
// tokens, loopback allowed, no sweep and no mDNS.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "cloud/session.hpp"
#include "core_fixtures.hpp"
#include "core_world.hpp"
#include "fake_cloud.hpp"
#include "fake_vantle.hpp"
#include "link/sync.hpp"
#include "run.hpp"
#include "runtime/runtime.hpp"
#include "secret_store.hpp"
#include "vantle/core_context.hpp"
#include "vantle/info.hpp"
#include "vantle/known.hpp"

namespace quorvel::sync_test {

namespace fs = std::filesystem;

using ::quorvel::testing::run_sync;

using core_fixtures::fingerprint_of;

inline const char* kLibrary = R"({"teams":[
  {"apps":[{"id":"app-1","platform":"android","packageName":"com.example.game"},
           {"id":"app-2","platform":"android","packageName":"com.missing"}]},
  {"apps":[{"id":"app-3","platform":"android","packageName":" COM.Example.GAME "},
           {"id":"app-1","platform":"android","packageName":"com.example.game"}]}]})";

inline const char* kSyncAnswer = R"({"vantle":{"id":"01HVANTLE","name":"Test Vantle",
  "fingerprint":"f","reach":[1,"x"],"autoUpdate":true,"createdAt":5},
  "due":[{"appId":"app-1","buildId":"b-9","versionName":"1.9","versionCode":9,
  "channelSlug":"stable"}]})";

// The core link on the shared world: its Vantle context and a cloud client on the fake cloud, both
// keeping their secrets in the world's keyring (in memory unless a real one is given).
struct World : core_fixtures::CoreWorld {
  std::shared_ptr<vantle::VantleContext> ctx = vantle_context();
  link::CoreLinkPtr core = std::make_shared<link::CoreLink>(
      link::CoreLink{core_fixtures::cloud_client_on(cloud.origin(), store), ctx});

  explicit World(std::shared_ptr<core::SecretStore> real_store = nullptr)
      : CoreWorld("quorvel-sync", std::move(real_store)) {}

  // The fake Vantle known at its address and paired.
  void know_device(std::optional<std::string> vantle_id = std::nullopt) {
    CoreWorld::know_device(std::move(vantle_id));
  }

  void route_cloud(const std::string& sync_answer = kSyncAnswer) {
    cloud.route_authorised("GET", "/v1/me/library", testing::ScriptedAnswer::json(200, kLibrary));
    cloud.route_authorised("PUT", sync_path(), testing::ScriptedAnswer::json(200, sync_answer));
  }

  std::vector<vantle::KnownVantle> known() const {
    return vantle::load_known_vantles(data_folder / "vantles.json");
  }
};

}  // namespace quorvel::sync_test
