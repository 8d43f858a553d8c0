// A cloud client aimed at a fake cloud, with an in-memory keyring of its own, for the cloud tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/client.hpp"
#include "core_world.hpp"
#include "env.hpp"
#include "run.hpp"
#include "runtime/runtime.hpp"
#include "secret_store.hpp"

namespace quorvel::cloud::test {

using ::quorvel::testing::clear_proxy_env;
using ::quorvel::testing::run_sync;

struct ClientSetup {
  std::shared_ptr<core::MemorySecretStore> store = std::make_shared<core::MemorySecretStore>();
  std::shared_ptr<CloudClient> client;
};

inline ClientSetup make_cloud_client(const std::string& origin,
                                     net::Duration request_timeout = kRequestTimeout,
                                     std::optional<std::filesystem::path> extra_ca = std::nullopt) {
  ClientSetup setup;
  setup.client =
      core_fixtures::cloud_client_on(origin, setup.store, request_timeout, std::move(extra_ca));
  return setup;
}

}  // namespace quorvel::cloud::test
