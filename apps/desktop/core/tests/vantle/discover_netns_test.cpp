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
#include "mdns/browser.hpp"
#include "netns_lab.hpp"
#include "vantle/discover.hpp"
#include "vantle/resolve.hpp"

extern char** environ;

namespace quorvel::vantle {
namespace {

using namespace discovery_test;

constexpr const char* kProgAddress = "10.213.7.2";
constexpr const char* kPeerAddress = "10.213.7.1";
const std::vector<std::string> kVantleAddresses{"10.213.7.10", "10.213.7.11", "10.213.7.50",
                                                "10.213.7.200"};

std::optional<std::string> bonjour_modules() {
  for (const char* env : {"QUORVEL_BONJOUR_MODULES"}) {
    if (const char* v = std::getenv(env); v && *v) return std::string(v);
  }
  const fs::path in_tree = fs::path(QUORVEL_SOURCE_DIR) / "node_modules";
  if (fs::exists(in_tree / "bonjour-service")) return in_tree.string();
  return std::nullopt;
}

class Lab {
 public:
  Lab()
      : lab_({.tag = "disc",
              .prog_address = kProgAddress,
              .peer_address = kPeerAddress,
              .peer_extra_addresses = kVantleAddresses,
              .multicast_routes = true}) {}

  // Empty on success, else why the namespaces could not be made.
  std::optional<std::string> setup() {
    if (auto why = lab_.setup()) return why->reason;
    for (std::size_t i = 0; i < kVantleAddresses.size(); ++i) {
      if (!lab_.start_in_peer({QUORVEL_FAKE_VANTLE, "--address", kVantleAddresses[i], "--port",
                               "8843", "--name", "Namespace Vantle " + std::to_string(i)},
                              "listening on"))
        return "a fake Vantle did not start";
    }
    if (auto modules = bonjour_modules()) {
      ::setenv("NODE_PATH", modules->c_str(), 1);
      if (lab_.start_in_peer({"node", QUORVEL_MDNS_RESPONDER, kPeerAddress, "vt-ns.local", "8843",
                              "Namespace Vantle"},
                             "announcing"))
        mdns_ = true;
    }
    return std::nullopt;
  }

  void teardown() { lab_.teardown(); }
  const std::string& prog() const { return lab_.prog(); }
  bool mdns() const { return mdns_; }

 private:
  testing::NetnsLab lab_;
  bool mdns_ = false;
};

using testing::only_lo_and_veth;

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
  EXPECT_EQ(outcome.found, kVantleAddresses.size() + 1);
  auto want = vantle_set();
  want.insert(std::string(kProgAddress) + ":8843");
  EXPECT_EQ(hit_addresses(hits), want);
  // Both passes probed every host; the second pass's answers were not reported again.
  std::size_t info_requests = 0;
  for (const auto& r : self.requests()) info_requests += r.path == "/vantle/info";
  EXPECT_EQ(info_requests, 2u);
  for (const auto& h : hits) EXPECT_EQ(h.transport, Transport::sweep);

  // The soft open-files limit was raised towards 1024 where the hard limit allows.
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 1024));
  EXPECT_EQ(probe_concurrency(), concurrency_from_limit(lim.rlim_cur));
}

TEST(NetnsDiscovery, AnMdnsBrowseFindsTheAnnouncedVantles) {
  ASSERT_TRUE(only_lo_and_veth());
  if (!std::getenv("QV_NETNS_MDNS")) GTEST_SKIP() << "no mDNS responder (bonjour-service)";
  using platform::mdns::MdnsService;
  std::vector<MdnsService> services;
  std::function<void(MdnsService)> on_service = [&services](MdnsService s) {
    services.push_back(std::move(s));
  };
  ASSERT_TRUE(run_sync(
      platform::mdns::browse_mdns(std::string(kVantleServiceType), kBrowseWindow, on_service)));
  ASSERT_FALSE(services.empty());
  // The responder announces every address of the peer side, the Vantles' among them.
  std::set<std::string> announced;
  for (const auto& ip : services.back().ipv4)
    announced.insert(fmt_host_port(VantleAddress{Ipv4Host{ip}, 8843}));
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
  testing::FakeVantleInfo info;
  info.name = "Namespace Vantle 2";
  const auto fp = fingerprint_of(info);
  env.save_known({KnownVantle{fp, info.name, info.model, info.os, "10.213.7.99:8843", 1, {}}});
  env.put_token(fp, std::string(testing::kFakeVantleToken));

  auto resolved = run_sync(resolve_known_vantle(env.ctx, fp));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(fmt_host_port(resolved->api.address), "10.213.7.50:8843");
  EXPECT_EQ(resolved->hit.transport, Transport::sweep);
  EXPECT_EQ(env.known()[0].address, "10.213.7.50:8843");
}

}  // namespace
}  // namespace quorvel::vantle

int main(int argc, char** argv) {
  // The flags as given, for the run inside (InitGoogleTest takes its own out of argv).
  const std::vector<std::string> given(argv + 1, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv("QV_NETNS_INSIDE")) {
    if (!quorvel::vantle::only_lo_and_veth()) {
      std::fprintf(stderr, "not inside the test's own namespace: refusing to run\n");
      return 1;
    }
    // A low soft limit, so the test sees the sweep raise it.
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max >= 256) {
      lim.rlim_cur = 200;
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    return RUN_ALL_TESTS();
  }
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  quorvel::vantle::Lab lab;
  if (auto why = lab.setup()) {
    lab.teardown();
    std::printf("discovery namespace tests skipped: %s\n", why->c_str());
    return 0;
  }
  std::string command = "ip netns exec " + lab.prog() + " env QV_NETNS_INSIDE=1";
  if (lab.mdns()) command += " QV_NETNS_MDNS=1";
  command += " /proc/" + std::to_string(::getpid()) + "/exe";
  for (const auto& arg : given) command += " '" + arg + "'";
  const int rc = std::system(command.c_str());
  lab.teardown();
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}
