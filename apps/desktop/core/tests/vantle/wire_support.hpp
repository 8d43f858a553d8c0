// Shared pieces of the Vantle wire tests: running a task on the runtime, an api aimed at a
// fake Vantle, and a loopback port where nothing listens.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fake_vantle.hpp"
#include "run.hpp"
#include "runtime/runtime.hpp"
#include "vantle/api.hpp"

namespace quorvel::vantle::wire_test {

// Runs a task on the process's runtime and waits for its result.
template <class T>
T run(boost::asio::awaitable<T> task) {
  return ::quorvel::testing::run_sync(std::move(task));
}

inline std::shared_ptr<VantleClient> shared_client() {
  static const std::shared_ptr<VantleClient> client = new_vantle_client();
  return client;
}

inline VantleAddress address_of(std::string_view text) {
  auto address = parse_vantle_address(text);
  if (!address) throw std::runtime_error("bad test address");
  return *address;
}

inline VantleApi api_for(std::string_view address_text) {
  VantleApi api;
  api.address = address_of(address_text);
  api.client = shared_client();
  return api;
}

inline VantleApi api_for(const testing::FakeVantle& fake) {
  return api_for(fake.address_text());
}

// A loopback port that was free a moment ago: connecting to it is refused.
inline std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace quorvel::vantle::wire_test
