// The discovery commands on a real network, run by "discovery-lab" on the program's side of its
// network namespaces: fake Vantles (and a real mDNS responder) on several addresses of the peer
// side, no uplink and no forwarding. The program's own assembly of the core runs with its
// switches as the program sets them (sweep and mDNS on, loopback off) unless a case turns one
// off. Outside the lab every case skips: nothing here sweeps or browses anywhere else.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "command_call.hpp"
#include "discovery_lab.hpp"
#include "discovery_world.hpp"
#include "fake_vantle.hpp"
#include "netns_lab.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using namespace testing::discovery_lab;

std::string fingerprint_of(std::size_t i) {
  testing::FakeVantleInfo info;
  info.name = vantle_name(i);
  return *vantle::identity_fingerprint(
      vantle::VantleInfo{info.capabilities, info.model, info.name, info.os});
}

std::set<std::string> lab_vantles() {
  std::set<std::string> out;
  for (const auto& a : kVantleAddresses) out.insert(a + ":8843");
  return out;
}

class LabDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inside()) GTEST_SKIP() << "runs only inside the discovery lab (discovery-lab -- ...)";
    ASSERT_TRUE(testing::only_lo_and_veth()) << "not inside the lab's own namespace";
  }

  void start(CoreTestHooks hooks) { world_.start(hooks); }

  // Runs one discovery and gives its found records (each address once) and its end.
  std::pair<std::vector<nlohmann::json>, nlohmann::json> discover_once() {
    const std::string id = start_discovery(world_.native, events_.sink())["discoveryId"];
    EXPECT_TRUE(events_.wait_finished(id, 60s));
    return events_.run(id);
  }

  static std::set<std::string> addresses(const std::vector<nlohmann::json>& found) {
    std::set<std::string> out;
    for (const auto& v : found) out.insert(v["address"].get<std::string>());
    EXPECT_EQ(out.size(), found.size()) << "an address was reported twice";
    return out;
  }

  nlohmann::json call(std::string name, nlohmann::json args) {
    return e2e::call_command(world_.app, std::move(name), std::move(args), 30s);
  }

  e2e::DiscoveryWorld world_;
  e2e::EventRecorder events_;
};

TEST_F(LabDiscovery, TheSweepAloneFindsEachVantleOnce) {
  start({.no_mdns = true});
  auto [found, finished] = discover_once();
  EXPECT_EQ(finished, (nlohmann::json{{"discoveryId", "d-1"}, {"tried", {"sweep"}}, {"found", 4}}));
  EXPECT_EQ(addresses(found), lab_vantles());
  for (const auto& v : found) {
    EXPECT_EQ(v["transport"], "sweep");
    EXPECT_EQ(v["paired"], false);
  }
}

TEST_F(LabDiscovery, TheMdnsBrowseAloneFindsTheAnnouncedVantles) {
  if (!mdns_announced()) GTEST_SKIP() << "no mDNS responder (bonjour-service)";
  start({.no_sweep = true});
  auto [found, finished] = discover_once();
  EXPECT_EQ(finished, (nlohmann::json{{"discoveryId", "d-1"}, {"tried", {"mdns"}}, {"found", 4}}));
  EXPECT_EQ(addresses(found), lab_vantles());
  for (const auto& v : found) EXPECT_EQ(v["transport"], "mdns");
}

TEST_F(LabDiscovery, AllSourcesTogetherReportEachAddressOnceAndAMovedVantleFollows) {
  start({});
  // Vantle 0 is paired; Vantle 1 is known at an address it left.
  world_.secrets->put("vantle-token." + fingerprint_of(0), std::string(testing::kFakeVantleToken));
  world_.save_known({{fingerprint_of(1), vantle_name(1), "VT-100", "VantleOS 3",
                      std::string(kVacantAddress) + ":8843", 1, std::nullopt}});
  auto [found, finished] = discover_once();
  EXPECT_EQ(finished,
            (nlohmann::json{
                {"discoveryId", "d-1"}, {"tried", {"mdns", "sweep", "remembered"}}, {"found", 4}}));
  EXPECT_EQ(addresses(found), lab_vantles());
  for (const auto& v : found) {
    const bool first = v["address"] == kVantleAddresses[0] + ":8843";
    EXPECT_EQ(v["paired"], first) << v.dump();
    EXPECT_NE(v["transport"], "remembered");
    if (first) {
      EXPECT_EQ(v["name"], vantle_name(0));
      EXPECT_EQ(v["fingerprint"], fingerprint_of(0));
    }
  }
  auto known = world_.known();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].address, kVantleAddresses[1] + ":8843");
  EXPECT_NE(
      world_.log_text().find(" vantles: looked for Vantles ([Mdns, Sweep, Remembered]): 4 found"),
      std::string::npos);
}

TEST_F(LabDiscovery, TwoRunsAtOnceEachReportEveryVantleUnderItsOwnId) {
  start({});
  EXPECT_EQ(call("qv_discover", nullptr), (nlohmann::json{{"ok", {{"discoveryId", "d-1"}}}}));
  const std::string first = start_discovery(world_.native, events_.sink())["discoveryId"];
  std::this_thread::sleep_for(500ms);
  const std::string second = start_discovery(world_.native, events_.sink())["discoveryId"];
  EXPECT_EQ(first, "d-2");
  EXPECT_EQ(second, "d-3");
  ASSERT_TRUE(events_.wait_finished(first, 60s));
  ASSERT_TRUE(events_.wait_finished(second, 60s));
  for (const auto& id : {first, second}) {
    SCOPED_TRACE(id);
    auto [found, finished] = events_.run(id);
    EXPECT_EQ(finished["found"], 4);
    EXPECT_EQ(addresses(found), lab_vantles());
  }
}

TEST_F(LabDiscovery, ProbeOfATypedAddress) {
  start({});
  // Something on this side's own address that answers, but not as a Vantle.
  testing::FakeVantleOptions own;
  own.address = kProgAddress;
  testing::FakeVantle not_a_vantle(own);
  not_a_vantle.set_info_body(R"({"hello":"world"})");
  const std::string local_sentence =
      "A Vantle is on your own network: enter an address like 192.168.0.189, or a name ending "
      ".local.";

  auto found = call("qv_probe_vantle", {{"address", " " + kVantleAddresses[2] + " "}});
  EXPECT_EQ(found, (nlohmann::json{{"ok",
                                    {{"address", kVantleAddresses[2] + ":8843"},
                                     {"fingerprint", fingerprint_of(2)},
                                     {"name", vantle_name(2)},
                                     {"model", "VT-100"},
                                     {"os", "VantleOS 3"},
                                     {"transport", "typed"},
                                     {"paired", false}}}}));
  struct Case {
    std::string address;
    const char* code;
    std::string message;
  };
  const std::vector<Case> cases{
      {not_a_vantle.address_text(), "not_a_vantle",
       "Something answered at " + not_a_vantle.address_text() + ", and it was not a Vantle."},
      {kVacantAddress, "vantle_unreachable",
       std::string("Nothing answered at ") + kVacantAddress + ":8843."},
      // Refused before anything is sent: loopback is off, as in the program.
      {"127.0.0.1:8843", "invalid_args", local_sentence},
      {"8.8.8.8", "invalid_args", local_sentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(call("qv_probe_vantle", {{"address", c.address}}),
              (nlohmann::json{{"err", {{"code", c.code}, {"message", c.message}}}}));
  }
  EXPECT_TRUE(world_.known().empty());
}

}  // namespace
}  // namespace quorvel::app
