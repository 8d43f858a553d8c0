// A cloud client aimed at a fake cloud, for the cloud tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/client.hpp"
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
  CloudClientOptions options;
  options.origin = origin;
  options.version = "1.2.3";
  options.store = setup.store;
  options.allow_loopback_http = true;
  options.extra_ca_file = std::move(extra_ca);
  options.request_timeout = request_timeout;
  auto client = CloudClient::create(std::move(options));
  if (!client)
    ADD_FAILURE() << "cloud client: " << client.error();
  else
    setup.client = *client;
  return setup;
}

}  // namespace quorvel::cloud::test
