// Shared pieces of the discovery tests: a Vantle context on temporary folders with an in-memory
// keyring, loopback allowed and the sweep and mDNS off, and running a task on the runtime.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core_fixtures.hpp"
#include "fake_vantle.hpp"
#include "run.hpp"
#include "runtime/runtime.hpp"
#include "secret_store.hpp"
#include "temp_dir.hpp"
#include "vantle/core_context.hpp"
#include "vantle/known.hpp"

namespace quorvel::vantle::discovery_test {

namespace fs = std::filesystem;

using ::quorvel::testing::run_sync;

inline std::shared_ptr<VantleClient> shared_client() {
  static const std::shared_ptr<VantleClient> client = new_vantle_client();
  return client;
}

using core_fixtures::fingerprint_of;

inline std::string fake_fingerprint() {
  return fingerprint_of(testing::FakeVantleInfo{});
}

inline VantleAddress addr(std::string_view text) {
  return *parse_vantle_address(text);
}

// A loopback address and port where nothing listens.
inline std::string silent_address(const char* host = "127.0.0.1") {
  testing::FakeVantleOptions options;
  options.address = host;
  std::string text;
  {
    testing::FakeVantle fake(options);
    text = fake.address_text();
  }
  return text;
}

struct Env {
  testing::TempDir temp{"quorvel-discovery"};
  fs::path root = temp.path();
  fs::path data;
  fs::path companion;
  std::shared_ptr<core::MemorySecretStore> secrets = std::make_shared<core::MemorySecretStore>();
  std::shared_ptr<VantleContext> ctx = std::make_shared<VantleContext>();

  Env() {
    data = root / "data" / "app.quorvel.desktop";
    companion = root / "home" / ".config" / "vantle-connect";
    ctx->data_folder = data;
    ctx->companion_folder = companion;
    ctx->secrets = secrets;
    ctx->client = shared_client();
    ctx->known = new_known_store(data);
    ctx->probe_timeout = std::chrono::seconds(1);
    ctx->request_timeout = std::chrono::seconds(2);
    ctx->sweep = false;
    ctx->mdns = MdnsSetting::off;
    ctx->allow_loopback = true;
  }
  void write_companion(const fs::path& rel, std::string_view text) const {
    fs::create_directories((companion / rel).parent_path());
    std::ofstream(companion / rel, std::ios::binary) << text;
  }
  void put_token(const std::string& fingerprint, const std::string& token) const {
    secrets->put("vantle-token." + fingerprint, token);
  }
  std::vector<KnownVantle> known() const { return load_known_vantles(data / "vantles.json"); }
  void save_known(const std::vector<KnownVantle>& list) const {
    ASSERT_TRUE(save_known_vantles(data / "vantles.json", list));
  }
};

}  // namespace quorvel::vantle::discovery_test
