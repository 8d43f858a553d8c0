// Discovery on a real network, inside network namespaces this test makes: the program side in
// one namespace with a veth, fake Vantles (and an mDNS responder) on several addresses in the
// peer namespace, no uplink and no forwarding. Run outside them, the binary only sets them up,
// re-runs itself inside, and tears them down; it skips with a message where they cannot be made.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "discovery_support.hpp"
#include "vantle/discover.hpp"
#include "vantle/mdns.hpp"
#include "vantle/resolve.hpp"

// Handed to posix_spawnp so that children get this process's environment, including the NODE_PATH
// that Lab::setup sets before it starts the responder.
extern char** environ;

namespace quorvel::vantle {
namespace {

using namespace discovery_test;

constexpr const char* kProgAddress = "10.213.7.2";
constexpr const char* kPeerAddress = "10.213.7.1";
const std::vector<std::string> kVantleAddresses{"10.213.7.10", "10.213.7.11", "10.213.7.50",
                                                "10.213.7.200"};

// Returns the command's exit status, or -1 when it was killed by a signal or could not be started.
// Its output is dropped, so the status is all a caller learns.
int run(const std::string& command) {
  const int rc = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// A program started with its standard output on a pipe, stopped with SIGTERM.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Blocks until the child prints a line containing `ready`. False means the spawn failed or the
  // output ended first; in the second case the child is still held and stop() must reap it.
  bool start(const std::vector<std::string>& argv, std::string_view ready) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    // The pointers borrow from the strings in `argv`, which outlive the spawn; the null ends the
    // list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent's copy of the write end has to be closed after the spawn, or fgets would never
    // see end-of-file when the child exits early.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      // After a failed spawn the pid is unspecified, and stop() must not signal whatever process
      // it happens to name.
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
  // Waits after the signal, so the process is gone and reaped on return. Resetting both members
  // makes a second call harmless, as happens when the destructor follows an explicit stop.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
      pid = -1;
    }
    if (out) {
      std::fclose(out);
      out = nullptr;
    }
  }
  ~Child() { stop(); }
};

// A non-empty variable wins and is taken as it is; the source tree counts only if it holds
// bonjour-service. With neither, setup() goes on without mDNS.
std::optional<std::string> bonjour_modules() {
  for (const char* env : {"QUORVEL_BONJOUR_MODULES"}) {
    if (const char* v = std::getenv(env); v && *v) return std::string(v);
  }
  const fs::path in_tree = fs::path(QUORVEL_SOURCE_DIR) / "node_modules";
  if (fs::exists(in_tree / "bonjour-service")) return in_tree.string();
  return std::nullopt;
}

// Owns both namespaces and the processes in the peer one. setup() can fail half-way; teardown()
// then undoes what exists, and the destructor calls it again without harm.
class Lab {
 public:
  Lab() {
    // The process id keeps concurrent runs apart: process 4242 makes qvdisc-p4242 and
    // qvdisc-v4242.
    const auto id = std::to_string(::getpid());
    prog_ = "qvdisc-p" + id;
    peer_ = "qvdisc-v" + id;
  }
  ~Lab() { teardown(); }

  // Empty on success, else why the namespaces could not be made.
  std::optional<std::string> setup() {
    if (run("ip netns add " + prog_) != 0) return "`ip netns add` failed (needs root and netns)";
    // Set before the peer is added, so that teardown() removes the first namespace even if the
    // second add fails.
    made_ = true;
    if (run("ip netns add " + peer_) != 0) return "`ip netns add` failed for the peer";
    const std::string p = "ip -n " + prog_ + " ", v = "ip -n " + peer_ + " ";
    const std::vector<std::string> steps{
        p + "link add veth0 type veth peer name veth1 netns " + peer_,
        p + "link set lo up",
        v + "link set lo up",
        p + "addr add " + kProgAddress + "/24 dev veth0",
        v + "addr add " + kPeerAddress + "/24 dev veth1",
        p + "link set veth0 up",
        v + "link set veth1 up",
        // Only a route choice for the sweep's local-address probe: the peer forwards nothing.
        p + "route add default dev veth0",
        p + "route add 224.0.0.0/4 dev veth0",
        v + "route add 224.0.0.0/4 dev veth1",
    };
    for (const auto& step : steps)
      if (run(step) != 0) return "namespace set-up failed at: " + step;
    // These must be on the link before the fakes start, since each fake listens on one of them.
    for (const auto& a : kVantleAddresses)
      if (run(v + "addr add " + a + "/24 dev veth1") != 0) return "could not add " + a;
    for (std::size_t i = 0; i < kVantleAddresses.size(); ++i) {
      // Stored before it is started, so that teardown() also stops a fake that ran but never
      // reported ready.
      auto& fake = *fakes_.emplace_back(std::make_unique<Child>());
      if (!fake.start(
              {"ip", "netns", "exec", peer_, QUORVEL_FAKE_VANTLE, "--address", kVantleAddresses[i],
               "--port", "8843", "--name", "Namespace Vantle " + std::to_string(i)},
              "listening on"))
        return "a fake Vantle did not start";
    }
    // mDNS is optional: without the modules or a ready responder, `mdns_` stays false and setup()
    // still succeeds.
    if (auto modules = bonjour_modules()) {
      ::setenv("NODE_PATH", modules->c_str(), 1);
      if (responder_.start({"ip", "netns", "exec", peer_, "node", QUORVEL_MDNS_RESPONDER,
                            kPeerAddress, "vt-ns.local", "8843", "Namespace Vantle"},
                           "announcing"))
        mdns_ = true;
    }
    return std::nullopt;
  }

  // Processes are stopped first, because a namespace lives on after its name is deleted while a
  // process is still in it. Failures of the deletes are ignored, as the peer may never have been
  // made.
  void teardown() {
    responder_.stop();
    for (auto& f : fakes_) f->stop();
    fakes_.clear();
    if (made_) {
      run("ip netns del " + prog_);
      run("ip netns del " + peer_);
      made_ = false;
    }
  }

  const std::string& prog() const { return prog_; }
  bool mdns() const { return mdns_; }

 private:
  std::string prog_, peer_;
  bool made_ = false;
  bool mdns_ = false;
  // Child can be neither copied nor moved, so the vector holds pointers in order to grow.
  std::vector<std::unique_ptr<Child>> fakes_;
  Child responder_;
};

// Inside: exactly lo and the veth, or nothing runs.
bool only_lo_and_veth() {
  // The comparison is exact, so one further interface, as on an ordinary host, gives false. A
  // failed listing leaves the set empty and gives false too.
  std::set<std::string> names;
  if (auto* list = ::if_nameindex()) {
    for (auto* it = list; it->if_index != 0; ++it) names.insert(it->if_name);
    ::if_freenameindex(list);
  }
  return names == std::set<std::string>{"lo", "veth0"};
}

// A set hides repeated hits, so the sweep test also checks the count in `outcome.found`.
std::set<std::string> hit_addresses(const std::vector<ProbeHit>& hits) {
  std::set<std::string> out;
  for (const auto& h : hits) out.insert(fmt_host_port(h.address));
  return out;
}

std::set<std::string> vantle_set() {
  std::set<std::string> out;
  for (const auto& a : kVantleAddresses) out.insert(a + ":8843");
  return out;
}

TEST(NetnsDiscovery, TheSweepFindsTheVantlesOfTheSubnetAndOnlyThem) {
  ASSERT_TRUE(only_lo_and_veth());
  auto route = local_ipv4_route();
  ASSERT_TRUE(route);
  // Port 1 is only filler, needed to print the address through fmt_host_port.
  EXPECT_EQ(fmt_host_port(VantleAddress{route->address, 1}), std::string(kProgAddress) + ":1");
  EXPECT_EQ(route->prefix, 24);

  // One more Vantle on this side's own address, which the sweep includes: it counts the passes.
  testing::FakeVantleOptions own;
  own.address = kProgAddress;
  own.port = 8843;
  testing::FakeVantle self(own);

  auto options = new_discover_options({}, true, MdnsSetting::off);
  std::vector<ProbeHit> hits;
  FoundCallback found = [&hits](ProbeHit h) { hits.push_back(std::move(h)); };
  auto outcome = run_sync(run_discovery(shared_client(), options, found));
  EXPECT_EQ(outcome.tried, std::vector<Transport>{Transport::sweep});
  // Four fakes in the peer namespace and the one here make 5, although two passes reach each of
  // them.
  EXPECT_EQ(outcome.found, kVantleAddresses.size() + 1);
  auto want = vantle_set();
  want.insert(std::string(kProgAddress) + ":8843");
  EXPECT_EQ(hit_addresses(hits), want);
  // Both passes probed every host; the second pass's answers were not reported again.
  std::size_t info_requests = 0;
  // The comparison adds 1 for each info request, so the total is the number of passes that reached
  // this fake.
  for (const auto& r : self.requests()) info_requests += r.path == "/vantle/info";
  EXPECT_EQ(info_requests, 2u);
  for (const auto& h : hits) EXPECT_EQ(h.transport, Transport::sweep);

  // The soft open-files limit was raised towards 1024 where the hard limit allows.
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // main() lowered the soft limit to 200 if the hard limit was at least 256. With a hard limit of
  // 4096 the sweep must leave 1024, with 512 it must leave 512.
  EXPECT_EQ(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 1024));
  EXPECT_EQ(probe_concurrency(), concurrency_from_limit(lim.rlim_cur));
}

TEST(NetnsDiscovery, AnMdnsBrowseFindsTheAnnouncedVantles) {
  ASSERT_TRUE(only_lo_and_veth());
  // main() passes this variable on only when the responder in the peer namespace reported that it
  // was announcing.
  if (!std::getenv("QV_NETNS_MDNS")) GTEST_SKIP() << "no mDNS responder (bonjour-service)";
  std::vector<MdnsService> services;
  std::function<void(MdnsService)> on_service = [&services](MdnsService s) {
    services.push_back(std::move(s));
  };
  ASSERT_TRUE(run_sync(browse_mdns(std::string(kVantleServiceType), kBrowseWindow, on_service)));
  ASSERT_FALSE(services.empty());
  // The responder announces every address of the peer side, the Vantles' among them.
  std::set<std::string> announced;
  for (const auto& ip : services.back().ipv4)
    announced.insert(fmt_host_port(VantleAddress{ip, 8843}));
  for (const auto& a : vantle_set()) EXPECT_TRUE(announced.count(a)) << a;

  auto options = new_discover_options({}, false, MdnsSetting::on);
  std::vector<ProbeHit> hits;
  FoundCallback found = [&hits](ProbeHit h) { hits.push_back(std::move(h)); };
  auto outcome = run_sync(run_discovery(shared_client(), options, found));
  EXPECT_EQ(outcome.tried, std::vector<Transport>{Transport::mdns});
  EXPECT_EQ(hit_addresses(hits), vantle_set());
  for (const auto& h : hits) EXPECT_EQ(h.transport, Transport::mdns);
}

TEST(NetnsDiscovery, AMovedVantleIsFoundAgainBySweepingAndRemembered) {
  ASSERT_TRUE(only_lo_and_veth());
  Env env;
  env.ctx->sweep = true;
  env.ctx->allow_loopback = false;
  // The fingerprint is computed from this info, so the name must equal the one Lab gave the third
  // fake, or the sweep's hit would not match the saved entry.
  testing::FakeVantleInfo info;
  info.name = "Namespace Vantle 2";
  const auto fp = fingerprint_of(info);
  env.save_known({KnownVantle{fp, info.name, info.model, info.os, "10.213.7.99:8843", 1, {}}});
  env.put_token(fp, std::string(testing::kFakeVantleToken));

  auto resolved = run_sync(resolve_known_vantle(env.ctx, fp));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(fmt_host_port(resolved->api.address), "10.213.7.50:8843");
  EXPECT_EQ(resolved->hit.transport, Transport::sweep);
  // The saved entry itself must have changed from .99 to .50, not just the resolved result.
  EXPECT_EQ(env.known()[0].address, "10.213.7.50:8843");
}

}  // namespace
}  // namespace quorvel::vantle

// Runs twice: the outer process builds the lab and starts this binary again in the program
// namespace with QV_NETNS_INSIDE set; the inner one runs the tests, and its exit status becomes
// the outer one's.
int main(int argc, char** argv) {
  // The flags as given, for the run inside (InitGoogleTest takes its own out of argv).
  const std::vector<std::string> given(argv + 1, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  // The interface check stops the tests from sweeping a real network when the variable is set by
  // hand.
  if (std::getenv("QV_NETNS_INSIDE")) {
    if (!quorvel::vantle::only_lo_and_veth()) {
      std::fprintf(stderr, "not inside the test's own namespace: refusing to run\n");
      return 1;
    }
    // A low soft limit, so the test sees the sweep raise it.
    struct rlimit lim {};
    // Only the soft limit is lowered; the hard limit stays, so the sweep can raise the soft one
    // again without privileges.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max >= 256) {
      lim.rlim_cur = 200;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    return RUN_ALL_TESTS();
  }
  // Listing tests needs no namespaces, so it works without root.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  quorvel::vantle::Lab lab;
  // A lab that cannot be made counts as a skip and exits with 0, so machines without the needed
  // rights do not fail.
  if (auto why = lab.setup()) {
    lab.teardown();
    std::printf("discovery namespace tests skipped: %s\n", why->c_str());
    return 0;
  }
  std::string command = "ip netns exec " + lab.prog() + " env QV_NETNS_INSIDE=1";
  if (lab.mdns()) command += " QV_NETNS_MDNS=1";
  // Names this process by number because /proc/self would mean whichever process resolves the
  // path, here one started by the shell.
  command += " /proc/" + std::to_string(::getpid()) + "/exe";
  // The quotes keep the shell from expanding wildcards, as in --gtest_filter=Netns*.
  for (const auto& arg : given) command += " '" + arg + "'";
  const int rc = std::system(command.c_str());
  // The lab must outlive the inner run, so it is torn down only now. A run ended by a signal is
  // reported as 1.
  lab.teardown();
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}
