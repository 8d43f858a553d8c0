// A real Pusher-protocol server for the realtime tests: soketi, run by the Node launcher in
// apps/desktop/testing/realtime on 127.0.0.1 as a child process, and the signing of private
// channels that the cloud does for it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fake_cloud.hpp"
#include "temp_dir.hpp"

namespace quorvel::testing {

struct SoketiApp {
  std::string id = "quorvel-test";
  std::string key = "quorvel-key";
  std::string secret = "quorvel-secret";
};

class SoketiServer {
 public:
  // Why soketi cannot run here (no node, or the npm packages are not installed), or none.
  static std::optional<std::string> unavailable();

  explicit SoketiServer(SoketiApp app = {});
  ~SoketiServer();
  SoketiServer(const SoketiServer&) = delete;
  SoketiServer& operator=(const SoketiServer&) = delete;

  // Starts the server and waits until it listens; false when it did not (see log()).
  bool start(std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT"
  std::string ws_url() const;

  // Sends `count` events to the channel through the `pusher` server package, one request each;
  // true once soketi accepted them all.
  bool trigger(std::string_view channel, std::string_view event, int count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Ends the server at once, dropping every connection, and waits for it to exit.
  void stop();

  // What the server wrote on its standard error, for failure messages.
  std::string log() const;

 private:
  // The next line of the launcher's standard output, or none at the deadline or its end.
  std::optional<std::string> read_line(std::chrono::steady_clock::time_point deadline);
  bool send_line(std::string_view line);

  SoketiApp app_;
  TempDir temp_{"quorvel-soketi"};
  std::filesystem::path dir_ = temp_.path();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::uint16_t port_ = 0;
};

// HMAC-SHA256 of "socketId:channel" with the app secret, in lower-case hex: what a Pusher-protocol
// server expects after "key:" in a private channel's auth.
std::string pusher_channel_signature(std::string_view secret, std::string_view socket_id,
                                     std::string_view channel);

// The cloud's POST "/v1/me/realtime/auth": for a request with a live access token, signs each
// channel named in the body with `signing_secret` ("key:signature"); 401 otherwise.
testing::CloudHandler pusher_auth_route(testing::FakeCloud& cloud, std::string key,
                                        std::string signing_secret);

}  // namespace quorvel::testing
