// A small HTTP CONNECT proxy on 127.0.0.1 for tests: it records each request line it is sent
// and tunnels only to loopback targets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string url() const;
  // The request lines received, e.g. "CONNECT localhost:4431 HTTP/1.1".
  std::vector<std::string> request_lines() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
