// A loopback TCP peer that speaks raw bytes from a script: for answers no well-behaved
// server gives (garbage, short bodies, stalls, resets) and as a trap that counts who
// connects to it. Runs on threads of its own with blocking sockets, so it never shares
// an executor with the code under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class RawPeer {
 public:
  struct Step {
    enum class Kind {
      write,         // send `bytes`
      delay,         // sleep `duration` (gives up early when the peer stops)
      read_until,    // read until `bytes` has been received (or the client closes)
      read_request,  // read one HTTP request head and its Content-Length body
      close,         // FIN, then keep reading until the client closes (no RST from unread data)
      reset,         // RST: SO_LINGER 0, then close
      hang,          // keep the connection open, recording, until the client closes or stop()
    };
    Kind kind = Kind::close;
    std::string bytes;
    std::chrono::milliseconds duration{0};

    static Step write(std::string bytes) { return {Kind::write, std::move(bytes), {}}; }
    static Step delay(std::chrono::milliseconds d) { return {Kind::delay, {}, d}; }
    static Step read_until(std::string marker) { return {Kind::read_until, std::move(marker), {}}; }
    static Step read_request() { return {Kind::read_request, {}, {}}; }
    static Step close() { return {Kind::close, {}, {}}; }
    static Step reset() { return {Kind::reset, {}, {}}; }
    static Step hang() { return {Kind::hang, {}, {}}; }
  };
  // A script ends with close() unless its last step is close(), reset() or hang().
  using Script = std::vector<Step>;
  // The script for the connection with this index (0 for the first accepted).
  using ScriptFor = std::function<Script(std::size_t index)>;

  // Listens on 127.0.0.1 (or ::1 with `ipv6`), port 0; every connection runs `script`.
  explicit RawPeer(Script script, bool ipv6 = false);
  explicit RawPeer(ScriptFor scripts, bool ipv6 = false);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:port" (or "[::1]:port").
  std::string authority() const;
  // "http://127.0.0.1:port" (or with [::1]).
  std::string http_origin() const;

  std::size_t connection_count() const;
  // The bytes received so far on the connection with this index ("" when no such one).
  std::string received(std::size_t index) const;
  // True when the connection with this index has ended (client closed or script done).
  bool finished(std::size_t index) const;
  // Waits until at least `count` connections were accepted.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;
  // Waits until the connection with this index has ended.
  bool wait_finished(std::size_t index, std::chrono::milliseconds limit) const;

  // Stops listening and ends every connection (also called by the destructor).
  void stop();

 private:
  struct Conn;
  void accept_loop();
  void run_conn(std::shared_ptr<Conn> conn, Script script);

  ScriptFor scripts_;
  bool ipv6_ = false;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::testing
