// Two network namespaces joined by a veth pair, with no uplink and no forwarding, for tests and
// benchmarks that must put real traffic on a network of their own: this side ("prog", veth0)
// and a peer side (veth1) whose extra addresses stand for devices. Programs started in the peer
// are stopped and the namespaces removed by teardown() or the destructor.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// Runs a shell command with its output discarded; its exit status, or -1.
int run_quiet(const std::string& command);

// A program started with its standard output on a pipe, stopped with SIGTERM.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // Starts argv (looked up on PATH) and waits for a line of its output that contains `ready`;
  // false when it could not start or ended first.
  bool start(const std::vector<std::string>& argv, std::string_view ready);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

struct NetnsSetupError {
  bool skip = false;  // namespaces cannot be made here at all (no root, no netns)
  std::string reason;
};

struct NetnsLabOptions {
  std::string tag;  // short name part; the process id is added
  std::string prog_address;
  std::string peer_address;
  int prefix = 24;
  std::vector<std::string> peer_extra_addresses;
  // Multicast routes on both sides (mDNS needs them).
  bool multicast_routes = false;
  // Polled between steps: true ends the set-up early.
  std::function<bool()> stop_requested;
};

class NetnsLab {
 public:
  explicit NetnsLab(NetnsLabOptions options);
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab() { teardown(); }

  std::optional<NetnsSetupError> setup();
  // Starts argv inside the peer namespace; kept until teardown.
  bool start_in_peer(const std::vector<std::string>& argv, std::string_view ready);
  void teardown();

  const std::string& prog() const { return prog_; }
  const std::string& peer() const { return peer_; }

 private:
  NetnsLabOptions options_;
  std::string prog_, peer_;
  bool prog_made_ = false;
  bool peer_made_ = false;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

// Inside the program side: true when the namespace holds exactly lo and veth0.
bool only_lo_and_veth();

}  // namespace quorvel::testing
