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

#include "platform/runtime/runtime.hpp"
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

int run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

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

// A program started with its standard output on a pipe, stopped with SIGTERM.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool start(const std::vector<std::string>& argv, std::string_view ready) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    auto args = c_args(argv);
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid = -1;
      return false;
    }
    out = ::fdopen(fds[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, out)) {
      if (std::string_view(line).find(ready) != std::string_view::npos) return true;
    }
    return false;
  }
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    if (out) {
      std::fclose(out);
      out = nullptr;
    }
  }
  ~Child() { stop(); }
};

struct SetupError {
  bool skip;  // the namespaces cannot be made here at all
  std::string reason;
};

class Lab {
 public:
  Lab() {
    const auto id = std::to_string(::getpid());
    prog_ = "qvsweep-p" + id;
    peer_ = "qvsweep-v" + id;
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  ~Lab() { teardown(); }

  std::optional<SetupError> setup() {
    if (run("ip netns add " + prog_) != 0)
      return SetupError{true, "`ip netns add` failed (needs root and netns)"};
    prog_made_ = true;
    if (run("ip netns add " + peer_) != 0)
      return SetupError{true, "`ip netns add` failed for the peer"};
    peer_made_ = true;
    const std::string p = "ip -n " + prog_ + " ", v = "ip -n " + peer_ + " ";
    const std::string prefix = "/" + std::to_string(kPrefix);
    const std::vector<std::string> steps{
        p + "link add veth0 type veth peer name veth1 netns " + peer_,
        p + "link set lo up",
        v + "link set lo up",
        p + "addr add " + kProgAddress + prefix + " dev veth0",
        v + "addr add " + kPeerAddress + prefix + " dev veth1",
        p + "link set veth0 up",
        v + "link set veth1 up",
        // Only a route choice for the sweep's local-address lookup: the peer forwards nothing.
        p + "route add default dev veth0",
    };
    for (const auto& step : steps) {
      if (g_stop) return SetupError{false, "stopped"};
      if (run(step) != 0) return SetupError{false, "namespace set-up failed at: " + step};
    }
    for (const auto& a : kVantleAddresses)
      if (run(v + "addr add " + a + prefix + " dev veth1") != 0)
        return SetupError{false, "could not add " + a};
    const std::string port = std::to_string(vantle::kSweepPort);
    for (std::size_t i = 0; i < kVantleAddresses.size(); ++i) {
      if (g_stop) return SetupError{false, "stopped"};
      auto& fake = *fakes_.emplace_back(std::make_unique<Child>());
      if (!fake.start(
              {"ip", "netns", "exec", peer_, QUORVEL_FAKE_VANTLE, "--address", kVantleAddresses[i],
               "--port", port, "--name", "Sweep Vantle " + std::to_string(i)},
              "listening on"))
        return SetupError{false, "a fake Vantle did not start on " + kVantleAddresses[i]};
    }
    return std::nullopt;
  }

  void teardown() {
    for (auto& f : fakes_) f->stop();
    fakes_.clear();
    if (prog_made_) run("ip netns del " + prog_);
    if (peer_made_) run("ip netns del " + peer_);
    prog_made_ = peer_made_ = false;
  }

  const std::string& prog() const { return prog_; }

 private:
  std::string prog_, peer_;
  bool prog_made_ = false;
  bool peer_made_ = false;
  std::vector<std::unique_ptr<Child>> fakes_;
};

// Inside: exactly lo and the veth, or nothing is swept.
bool only_lo_and_veth() {
  std::set<std::string> names;
  if (auto* list = ::if_nameindex()) {
    for (auto* it = list; it->if_index != 0; ++it) names.insert(it->if_name);
    ::if_freenameindex(list);
  }
  return names == std::set<std::string>{"lo", "veth0"};
}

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
