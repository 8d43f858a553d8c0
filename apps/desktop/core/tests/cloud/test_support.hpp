// Shared bits of the cloud tests: running a coroutine to its end on the runtime, a clean proxy
// environment, and a cloud client aimed at a fake cloud.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/client.hpp"
#include "runtime/runtime.hpp"
#include "secret_store.hpp"

namespace quorvel::cloud::test {

// Runs the coroutine on a strand of the runtime and waits for its result.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(platform::runtime_executor());
  return boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
}

inline void run_sync(boost::asio::awaitable<void> task) {
  auto strand = boost::asio::make_strand(platform::runtime_executor());
  boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
}

// The machine's proxy settings must not reach a test's loopback requests.
inline void clear_proxy_env() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                           "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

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
