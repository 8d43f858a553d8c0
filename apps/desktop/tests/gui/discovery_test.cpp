// Discovery from the storefront page, through the real command bridge, with the program as it
// runs for a user (sweep and mDNS on, loopback addresses refused). Run by "discovery-lab" on the
// program's side of its network namespaces, with fake Vantles and a real mDNS responder on the
// peer side; outside the lab the case skips, so nothing is swept or browsed anywhere else.
#include <map>
#include <set>

#include <fmt/format.h>

#include "discovery_lab.hpp"
#include "fake_vantle.hpp"
#include "harness.hpp"
#include "netns_lab.hpp"

namespace quorvel::gui {
namespace {

using namespace testing::discovery_lab;

class LabPage : public GuiTest {
 protected:
  void SetUp() override {
    if (!inside()) GTEST_SKIP() << "runs only inside the discovery lab (discovery-lab -- ...)";
    ASSERT_TRUE(testing::only_lo_and_veth()) << "not inside the lab's own namespace";
    GuiTest::SetUp();
  }
};

TEST_F(LabPage, TheStorefrontDiscoversAndProbesThroughTheBridge) {
  // Something on this side's own address that answers, but not as a Vantle.
  testing::FakeVantleOptions own;
  own.address = kProgAddress;
  testing::FakeVantle not_a_vantle(own);
  not_a_vantle.set_info_body("{}");
  const std::vector<std::string> typed{" " + kVantleAddresses[1] + " ", not_a_vantle.address_text(),
                                       kVacantAddress, "127.0.0.1:8843"};
  site_->set_route_page("", fmt::format(R"JS(
    // The Vantles each run delivered before its end, reported with the end.
    const seen = {{}};
    await Q.event.listen('qv:vantle_found', (e) => {{
      (seen[e.payload.discoveryId] ||= []).push(e.payload.vantle);
    }});
    await Q.event.listen('qv:discovery_finished', (e) => report(
        {{kind: 'finished', payload: e.payload, seen: seen[e.payload.discoveryId] || []}}));
    const first = await call('qv_discover', null);
    await sleep(300);
    const second = await call('qv_discover', {{}});
    const probes = [];
    for (const address of {}) probes.push(await call('qv_probe_vantle', {{address}}));
    report({{kind: 'answers', first, second, probes}});
  )JS",
                                        nlohmann::json(typed).dump()));
  auto program = launch();
  auto answers = wait_report(*site_, "answers", 60s);
  ASSERT_TRUE(answers);
  EXPECT_EQ((*answers)["first"], (nlohmann::json{{"ok", {{"discoveryId", "d-1"}}}}));
  EXPECT_EQ((*answers)["second"], (nlohmann::json{{"ok", {{"discoveryId", "d-2"}}}}));
  const auto& probes = (*answers)["probes"];
  ASSERT_EQ(probes.size(), 4u);
  EXPECT_EQ(probes[0]["ok"]["address"], kVantleAddresses[1] + ":8843");
  EXPECT_EQ(probes[0]["ok"]["name"], vantle_name(1));
  EXPECT_EQ(probes[0]["ok"]["transport"], "typed");
  EXPECT_EQ(probes[1]["err"]["code"], "not_a_vantle");
  EXPECT_EQ(
      probes[2]["err"],
      (nlohmann::json{{"code", "vantle_unreachable"},
                      {"message", fmt::format("Nothing answered at {}:8843.", kVacantAddress)}}));
  EXPECT_EQ(probes[3]["err"]["code"], "invalid_args");

  std::multiset<std::string> want;
  for (const auto& a : kVantleAddresses) want.insert(a + ":8843");
  for (const char* id : {"d-1", "d-2"}) {
    SCOPED_TRACE(id);
    auto finished = site_->wait_report(
        [&](const nlohmann::json& r) {
          return r.value("kind", "") == "finished" && r["payload"]["discoveryId"] == id;
        },
        60s);
    ASSERT_TRUE(finished);
    EXPECT_EQ((*finished)["payload"],
              (nlohmann::json{{"discoveryId", id}, {"tried", {"mdns", "sweep"}}, {"found", 4}}));
    std::multiset<std::string> addresses;
    for (const auto& vantle : (*finished)["seen"]) {
      addresses.insert(vantle["address"].get<std::string>());
      const std::string transport = vantle["transport"];
      EXPECT_TRUE(transport == "sweep" || transport == "mdns") << transport;
      EXPECT_EQ(vantle["paired"], false);
    }
    EXPECT_EQ(addresses, want) << "each Vantle once, before the end";
  }
}

}  // namespace
}  // namespace quorvel::gui
