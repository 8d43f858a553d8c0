// bench_sweep: times one discovery run with only the sweep switched on (mDNS off, nothing
// remembered) over a /24 that holds ten fake Vantles, and prints the wall time of both passes and
// how many Vantles were found, beside the goal. Nothing is asserted.
//
//   bench_sweep          (as root: it makes and removes two network namespaces)
//
// Run outside the namespaces, the program makes them (this side and a peer side joined by a veth
// pair, no uplink, no forwarding), starts the fake Vantles in the peer side, re-runs itself in
// this side's namespace and removes everything afterwards, on failure too. Where a namespace
// cannot be made it prints "sweep bench skipped: <reason>" and exits 0.
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "netns_lab.hpp"
#include "runtime/runtime.hpp"
#include "vantle/address.hpp"
#include "vantle/api.hpp"
#include "vantle/discover.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace vantle = quorvel::vantle;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsideEnv = "QV_SWEEP_BENCH_INSIDE";
constexpr const char* kProgAddress = "10.213.8.2";
constexpr const char* kPeerAddress = "10.213.8.1";
constexpr int kPrefix = 24;
// Spread over the subnet, both ends included, so no part of the host list is favoured.
const std::vector<std::string> kVantleAddresses{
    "10.213.8.3",   "10.213.8.17",  "10.213.8.42",  "10.213.8.77",  "10.213.8.100",
    "10.213.8.128", "10.213.8.150", "10.213.8.199", "10.213.8.231", "10.213.8.254"};
constexpr double kGoalSeconds = 3.2;

std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// The pid of the run inside, for the stop signals to reach it; -1 while there is none.
std::atomic<pid_t> g_inside{-1};
std::atomic<bool> g_stop{false};

void on_stop_signal(int sig) {
  g_stop = true;
  if (const pid_t pid = g_inside.load(); pid > 0) ::kill(pid, sig);
}

class Lab {
 public:
  Lab()
      : lab_({.tag = "sweep",
              .prog_address = kProgAddress,
              .peer_address = kPeerAddress,
              .prefix = kPrefix,
              .peer_extra_addresses = kVantleAddresses,
              .stop_requested = [] { return g_stop.load(); }}) {}

  std::optional<quorvel::testing::NetnsSetupError> setup() {
    if (auto why = lab_.setup()) return why;
    const std::string port = std::to_string(vantle::kSweepPort);
    for (std::size_t i = 0; i < kVantleAddresses.size(); ++i) {
      if (g_stop) return quorvel::testing::NetnsSetupError{false, "stopped"};
      if (!lab_.start_in_peer({QUORVEL_FAKE_VANTLE, "--address", kVantleAddresses[i], "--port",
                               port, "--name", "Sweep Vantle " + std::to_string(i)},
                              "listening on"))
        return quorvel::testing::NetnsSetupError{
            false, "a fake Vantle did not start on " + kVantleAddresses[i]};
    }
    return std::nullopt;
  }

  void teardown() { lab_.teardown(); }
  const std::string& prog() const { return lab_.prog(); }

 private:
  quorvel::testing::NetnsLab lab_;
};

using quorvel::testing::only_lo_and_veth;

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  auto strand = boost::asio::make_strand(quorvel::platform::runtime_executor());
  return boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future).get();
}

int run_inside() {
  if (!only_lo_and_veth()) {
    std::fprintf(stderr, "not inside the bench's own namespace: refusing to sweep\n");
    return 1;
  }
  // The sweep covers the subnet of the routed local address: it must be this side's veth.
  const auto route = vantle::local_ipv4_route();
  if (!route || vantle::fmt_host_port(vantle::VantleAddress{route->address, 1}) !=
                    std::string(kProgAddress) + ":1") {
    std::fprintf(stderr, "the local route is not the bench's veth: refusing to sweep\n");
    return 1;
  }
  const int prefix = vantle::sweep_prefix(route->prefix);
  const std::size_t hosts = vantle::sweep_hosts(route->address, prefix).size();

  // Runtime threads, the blocking pool and the client exist before the clock starts.
  run_sync(quorvel::platform::blocking([] {}));
  const auto client = vantle::new_vantle_client();
  const std::size_t in_flight = vantle::probe_concurrency();

  std::set<std::string> expected;
  for (const auto& a : kVantleAddresses)
    expected.insert(a + ":" + std::to_string(vantle::kSweepPort));
  std::set<std::string> found;
  std::size_t others = 0;
  vantle::FoundCallback on_found = [&](vantle::ProbeHit hit) {
    const auto text = vantle::fmt_host_port(hit.address);
    if (expected.count(text))
      found.insert(text);
    else
      ++others;
  };
  auto options = vantle::new_discover_options({}, true, vantle::MdnsSetting::off);

  const auto start = Clock::now();
  const auto outcome = run_sync(vantle::run_discovery(client, options, on_found));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  quorvel::platform::shutdown_runtime();

  fmt::print("sweep of {}/{}: {} hosts, 2 passes, {} probes in flight, mDNS off\n", kProgAddress,
             prefix, hosts, in_flight);
  fmt::print("wall time (both passes): {:.3f} s\n", seconds);
  fmt::print("Vantles found: {} of {}\n", found.size(), kVantleAddresses.size());
  // Nothing else lives in the namespaces; a count here means an answer from somewhere else.
  if (others > 0) fmt::print("other answering addresses: {}\n", others);
  const bool met = found.size() == kVantleAddresses.size() && seconds < kGoalSeconds;
  fmt::print("goal: all {} found, under {} s: {}\n", kVantleAddresses.size(), kGoalSeconds,
             met ? "met" : "missed");
  return 0;
}

int run_outside() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::printf("sweep bench skipped: cannot find its own program file\n");
    return 0;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);

  Lab lab;
  if (auto why = lab.setup()) {
    lab.teardown();
    if (why->skip) {
      std::printf("sweep bench skipped: %s\n", why->reason.c_str());
      return 0;
    }
    std::fprintf(stderr, "sweep bench failed: %s\n", why->reason.c_str());
    return 1;
  }
  if (g_stop) return 1;  // the lab's destructor removes the namespaces

  const std::vector<std::string> argv{
      "ip", "netns", "exec", lab.prog(), "env", std::string(kInsideEnv) + "=1", self.string()};
  auto args = c_args(argv);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "sweep bench failed: could not start the run inside\n");
    return 1;
  }
  g_inside = pid;
  if (g_stop) ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_inside = -1;
  lab.teardown();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
  if (const char* inside = std::getenv(kInsideEnv); inside && *inside) return run_inside();
  return run_outside();
}
