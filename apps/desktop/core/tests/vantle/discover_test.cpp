/*
 * Checks the arithmetic and the choices behind discovery without sending a packet: which hosts a
 * sweep covers, how many probes may run at once, which routes may be swept, what the options
 * default to and which announced addresses get probed. The sweep tests chain the functions as a
 * sweep needs them, first bounding the prefix and then listing the hosts under the bounded one.
 * The mDNS test carries a list of probed addresses from call to call, since the limit of a browse
 * and its memory of repeats both live in that list.
 */
#include <gtest/gtest.h>

#include "vantle/discover.hpp"

namespace quorvel::vantle {
namespace {

TEST(SweepMath, PrefixIsBoundedToAtMost1022Hosts) {
  struct Case {
    std::optional<int> prefix;
    int swept;
    std::size_t hosts;
  };
  // A wide network is narrowed to /22, which leaves 2^10 - 2 = 1022 hosts. A missing prefix, or a
  // /31 or /32 that has no hosts between network and broadcast, is taken as /24 with 254.
  const Case cases[] = {
      {16, 22, 1022}, {22, 22, 1022}, {24, 24, 254},           {30, 30, 2},
      {31, 24, 254},  {32, 24, 254},  {std::nullopt, 24, 254},
  };
  const Ipv4Host local{{10, 213, 7, 20}};
  for (const auto& c : cases) {
    EXPECT_EQ(sweep_prefix(c.prefix), c.swept) << c.prefix.value_or(-1);
    EXPECT_EQ(sweep_hosts(local, sweep_prefix(c.prefix)).size(), c.hosts);
  }
}

TEST(SweepMath, HostsRunFromNetworkPlusOneToBroadcastMinusOneAroundTheComputer) {
  auto hosts = sweep_hosts(Ipv4Host{{192, 168, 5, 77}}, 22);
  ASSERT_EQ(hosts.size(), 1022u);
  EXPECT_EQ(hosts.front(), (Ipv4Host{{192, 168, 4, 1}}));
  EXPECT_EQ(hosts.back(), (Ipv4Host{{192, 168, 7, 254}}));
  // The computer's own address is among them.
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), Ipv4Host{{192, 168, 5, 77}}), hosts.end());
}

TEST(SweepMath, ConcurrencyIsHalfTheSoftLimitWithinBounds) {
  EXPECT_EQ(concurrency_from_limit(std::nullopt), 256u);
  // Half of 20 is 10, which is raised to the floor of 32; half of 1024 is 512, which is cut to the
  // ceiling of 256.
  EXPECT_EQ(concurrency_from_limit(20), 32u);
  EXPECT_EQ(concurrency_from_limit(256), 128u);
  EXPECT_EQ(concurrency_from_limit(1024), 256u);
  EXPECT_EQ(concurrency_from_limit(1u << 20), 256u);
}

TEST(SweepMath, OnlyPrivateOrLinkLocalBroadcastNetworksAreSwept) {
  struct Case {
    Ipv4Host address;
    bool point_to_point;
    bool swept;
  };
  const Case cases[] = {
      {{{192, 168, 1, 4}}, false, true}, {{{10, 1, 2, 3}}, false, true},
      {{{172, 20, 0, 9}}, false, true},  {{{169, 254, 3, 3}}, false, true},
      {{{10, 8, 0, 2}}, true, false},    {{{203, 0, 113, 7}}, false, false},
      {{{100, 64, 0, 5}}, false, false}, {{{127, 0, 0, 1}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sweep_allowed(LocalRoute{c.address, 24, c.point_to_point}), c.swept)
        << fmt_host_port(VantleAddress{c.address, 1});
  }
}

TEST(DiscoverOptions, MdnsIsOnUnlessSwitchedOff) {
  EXPECT_TRUE(new_discover_options({}, true, MdnsSetting::unset).mdns);
  EXPECT_TRUE(new_discover_options({}, true, MdnsSetting::on).mdns);
  EXPECT_FALSE(new_discover_options({}, true, MdnsSetting::off).mdns);
  auto o = new_discover_options({}, false, MdnsSetting::off);
  EXPECT_FALSE(o.sweep);
  // The time limits keep their defaults even with the sweep and mDNS both off.
  EXPECT_EQ(o.browse_window, std::chrono::seconds(4));
  EXPECT_EQ(o.probe_timeout, std::chrono::seconds(4));
}

// One browse probes at most 64 addresses however many services announce, so a flood cannot
// exhaust descriptors; an address heard again does not count twice, and a service without IPv4
// addresses is reached by its host name.
TEST(MdnsAddresses, AtMost64PerBrowseEachOnceHostNameWhenNoIpv4) {
  // Announces 10.0.0.<first> onwards, `count` addresses.
  auto service = [](int first, int count) {
    platform::mdns::MdnsService s;
    // The trailing dot of a fully qualified name is dropped in the address to probe, as the last
    // block expects.
    s.host = "vantle.local.";
    s.port = 8843;
    for (int i = first; i < first + count; ++i)
      s.ipv4.push_back({10, 0, 0, static_cast<std::uint8_t>(i)});
    return s;
  };
  auto texts = [](const std::vector<VantleAddress>& addresses) {
    std::vector<std::string> out;
    for (const auto& a : addresses) out.push_back(fmt_host_port(a));
    return out;
  };
  auto expected = [](int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i)
      out.push_back("10.0.0." + std::to_string(i) + ":8843");
    return out;
  };

  {  // one service announcing 70 addresses, then another
    std::vector<VantleAddress> probed;
    EXPECT_EQ(texts(mdns_addresses_to_probe(service(1, 70), probed)), expected(1, 64));
    EXPECT_EQ(probed.size(), kMaxMdnsAddresses);
    // The first service used up all 64 places, so even an address not heard before is turned away.
    EXPECT_TRUE(mdns_addresses_to_probe(service(100, 1), probed).empty());
  }
  {  // repeats of what was probed leave the room to new addresses
    std::vector<VantleAddress> probed;
    EXPECT_EQ(mdns_addresses_to_probe(service(1, 40), probed).size(), 40u);
    // Of the 70 addresses 40 are repeats and 30 are new, but 64 - 40 = 24 places are left, so .41
    // to .64 are taken.
    EXPECT_EQ(texts(mdns_addresses_to_probe(service(1, 70), probed)), expected(41, 24));
    EXPECT_EQ(probed.size(), kMaxMdnsAddresses);
  }
  {  // no IPv4 address: the host name, once
    std::vector<VantleAddress> probed;
    // A count of 0 leaves the IPv4 list empty, which brings in the host name.
    EXPECT_EQ(texts(mdns_addresses_to_probe(service(0, 0), probed)),
              std::vector<std::string>{"vantle.local:8843"});
    EXPECT_TRUE(mdns_addresses_to_probe(service(0, 0), probed).empty());
  }
}

}  // namespace
}  // namespace quorvel::vantle
