// A core link on temporary folders against a fake cloud and a fake Vantle on loopback: an
// in-memory keyring shared by the session and the pairing tokens, loopback allowed, no sweep and
// no mDNS.
#pragma once

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/client.hpp"
#include "cloud/session.hpp"
#include "core_fixtures.hpp"
#include "env.hpp"
#include "fake_cloud.hpp"
#include "fake_vantle.hpp"
#include "link/sync.hpp"
#include "run.hpp"
#include "runtime/runtime.hpp"
#include "secret_store.hpp"
#include "temp_dir.hpp"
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

struct World {
  testing::TempDir temp{"quorvel-sync"};
  fs::path root = temp.path();
  fs::path data;
  testing::FakeCloud cloud;
  testing::FakeVantle device;
  std::shared_ptr<core::MemorySecretStore> secrets;
  std::shared_ptr<core::SecretStore> store;
  std::shared_ptr<vantle::VantleContext> ctx = std::make_shared<vantle::VantleContext>();
  link::CoreLinkPtr core;
  std::string fingerprint = fingerprint_of(testing::FakeVantleInfo{});

  // An in-memory keyring unless a real one is given.
  explicit World(std::shared_ptr<core::SecretStore> real_store = nullptr) {
    if (real_store) {
      store = std::move(real_store);
    } else {
      secrets = std::make_shared<core::MemorySecretStore>();
      store = secrets;
    }
    testing::clear_proxy_env();
    data = root / "data" / "app.quorvel.desktop";
    ctx->data_folder = data;
    ctx->companion_folder = root / "home" / ".config" / "vantle-connect";
    ctx->secrets = store;
    ctx->client = vantle::new_vantle_client();
    ctx->known = vantle::new_known_store(data);
    ctx->probe_timeout = std::chrono::seconds(2);
    ctx->request_timeout = std::chrono::seconds(3);
    ctx->sweep = false;
    ctx->mdns = vantle::MdnsSetting::off;
    ctx->allow_loopback = true;

    cloud::CloudClientOptions options;
    options.origin = cloud.origin();
    options.version = "1.2.3";
    options.store = store;
    options.allow_loopback_http = true;
    auto client = cloud::CloudClient::create(std::move(options));
    EXPECT_TRUE(client) << (client ? "" : client.error());
    core = std::make_shared<link::CoreLink>(link::CoreLink{client ? *client : nullptr, ctx});
  }
  void sign_in() { core_fixtures::store_session(cloud, *store); }

  // The fake Vantle known at its address and paired.
  void know_device(std::optional<std::string> vantle_id = std::nullopt) {
    vantle::KnownVantle entry;
    entry.fingerprint = fingerprint;
    entry.name = "Test Vantle";
    entry.address = device.address_text();
    entry.vantleId = std::move(vantle_id);
    ASSERT_TRUE(vantle::save_known_vantles(data / "vantles.json", {entry}));
    ASSERT_TRUE(store->set("vantle-token." + fingerprint, testing::kFakeVantleToken));
  }

  std::string sync_path() const { return "/v1/desktop/vantles/" + fingerprint; }

  void route_cloud(const std::string& sync_answer = kSyncAnswer) {
    cloud.route_authorised("GET", "/v1/me/library", testing::ScriptedAnswer::json(200, kLibrary));
    cloud.route_authorised("PUT", sync_path(), testing::ScriptedAnswer::json(200, sync_answer));
  }

  std::vector<vantle::KnownVantle> known() const {
    return vantle::load_known_vantles(data / "vantles.json");
  }
};

}  // namespace quorvel::sync_test
