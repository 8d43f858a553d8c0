// Shared pieces of the discovery tests: a Vantle context on temporary folders with an in-memory
// keyring, loopback allowed and the sweep and mDNS off, and running a task on the runtime.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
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

// One client serves the whole test process, made on the first call; the contexts of separate tests
// therefore share it and whatever it holds.
inline std::shared_ptr<VantleClient> shared_client() {
  static const std::shared_ptr<VantleClient> client = new_vantle_client();
  return client;
}

using core_fixtures::fingerprint_of;

// The identity a fake Vantle has when a test leaves its info at the defaults.
inline std::string fake_fingerprint() {
  return fingerprint_of(testing::FakeVantleInfo{});
}

// The text must parse: the result is dereferenced without a check.
inline VantleAddress addr(std::string_view text) {
  return *parse_vantle_address(text);
}

// A loopback address and port where nothing listens.
inline std::string silent_address(const char* host = "127.0.0.1") {
  testing::FakeVantleOptions options;
  options.address = host;
  std::string text;
  {
    // The fake is started just to be given a port. Its address is copied out before the block
    // ends, and the end of the block destroys the fake, so the address outlives its listener.
    testing::FakeVantle fake(options);
    text = fake.address_text();
  }
  return text;
}

using Endpoint = boost::asio::ip::tcp::endpoint;
using LookedUp = std::expected<std::vector<Endpoint>, std::error_code>;

inline Endpoint endpoint(const char* ip, std::uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(ip), port);
}

// Takes the answer by value so that the coroutine frame owns it; a reference could dangle by the
// time the task runs.
inline boost::asio::awaitable<LookedUp> answer_with(LookedUp answer) {
  co_return answer;
}

// The members are built in the order written, which matters here: root is read from temp, so temp
// has to come first. Being first it is also destroyed last, after the context and the keyring.
struct Env {
  testing::TempDir temp{"quorvel-discovery"};
  fs::path root = temp.path();
  fs::path data;
  fs::path companion;
  std::shared_ptr<core::MemorySecretStore> secrets = std::make_shared<core::MemorySecretStore>();
  std::shared_ptr<VantleContext> ctx = std::make_shared<VantleContext>();

  Env() {
    // The two folders are just named here, not created, so a test can watch the first save make
    // them or put something else in their place.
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
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before the method returns.
    std::ofstream(companion / rel, std::ios::binary) << text;
  }
  void put_token(const std::string& fingerprint, const std::string& token) const {
    secrets->put("vantle-token." + fingerprint, token);
  }
  // Every name look-up for a pairing token gives `answer`, without asking any resolver; the
  // count of look-ups made.
  std::shared_ptr<std::atomic<int>> answer_look_ups_with(LookedUp answer) const {
    auto count = std::make_shared<std::atomic<int>>(0);
    // The counter is shared between the look-up function and the caller, so either may go first.
    // The answer is moved into the function and copied for each look-up, which lets it be given
    // again and again.
    ctx->look_up_name = [answer = std::move(answer), count](std::string, std::uint16_t,
                                                            std::optional<Duration>) {
      ++*count;
      return answer_with(answer);
    };
    return count;
  }
  // Reads the list straight from the disk and not through the context's store, so a test sees what
  // was really saved.
  std::vector<KnownVantle> known() const { return load_known_vantles(data / "vantles.json"); }
  void save_known(const std::vector<KnownVantle>& list) const {
    // A failed assertion leaves this method, not the test that called it; the test runs on with
    // the failure recorded.
    ASSERT_TRUE(save_known_vantles(data / "vantles.json", list));
  }
};

}  // namespace quorvel::vantle::discovery_test
