// Discovery: the Vantles that answer on the local network right now, found by the remembered
// addresses, a sweep of the computer's own IPv4 subnet and an mDNS browse, each address probed
// with "vantle/info" and each answering address reported once per run.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mdns/dns_message.hpp"
#include "runtime/async.hpp"
#include "vantle/address.hpp"
#include "vantle/api.hpp"
#include "vantle/core_context.hpp"
#include "vantle/info.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::vantle {

// The service type that Vantles announce over mDNS.
inline constexpr std::string_view kVantleServiceType = "_vantleconnect._tcp.local.";
inline constexpr Duration kBrowseWindow = std::chrono::seconds(4);
inline constexpr Duration kSweepProbeTimeout = std::chrono::milliseconds(1500);
inline constexpr std::size_t kRememberedInFlight = 16;
// Addresses one mDNS browse may probe in a run; a flood of announcements cannot exhaust
// descriptors.
inline constexpr std::size_t kMaxMdnsAddresses = 64;
inline constexpr std::uint16_t kSweepPort = kDefaultVantlePort;

struct DiscoverOptions {
  std::vector<VantleAddress> remembered;
  Duration browse_window = kBrowseWindow;
  Duration probe_timeout = kProbeTimeout;
  bool mdns = true;
  bool sweep = true;
  // Called as each source starts; tests throw from it to stand for a source that fails.
  std::function<void(Transport)> on_source_start;
};

DiscoverOptions new_discover_options(std::vector<VantleAddress> remembered, bool sweep,
                                     MdnsSetting mdns);

// The addresses of one service heard by the browse that were not probed yet in this run (its
// IPv4 addresses, else its host name), added to `probed` until it holds kMaxMdnsAddresses.
std::vector<VantleAddress> mdns_addresses_to_probe(const platform::mdns::MdnsService& service,
                                                   std::vector<VantleAddress>& probed);

struct DiscoveryOutcome {
  std::vector<Transport> tried;
  std::size_t found = 0;
};

using FoundCallback = std::function<void(ProbeHit)>;
using DiscoveredCallback = std::function<void(DiscoveredVantle)>;

// The known entries' addresses in file order, then the companion tool's that are not among them.
boost::asio::awaitable<std::vector<VantleAddress>> remembered_addresses(ContextPtr ctx);

// Runs the switched-on sources together and returns when all have ended; a source that fails
// is logged and ends its part of the run. The callback is called from the awaiting task, one
// call at a time, once per answering address.
boost::asio::awaitable<DiscoveryOutcome> run_discovery(std::shared_ptr<VantleClient> client,
                                                       DiscoverOptions options,
                                                       FoundCallback found);

// The page's view of a probe answer; paired only when a token is held and the Vantle accepts it.
boost::asio::awaitable<DiscoveredVantle> discovered_from_info(ContextPtr ctx, ProbeHit hit);

// The typed address checked by the address rules before anything is sent, then its info asked
// for without a token under the core's probe time-out; the hit's transport is typed.
boost::asio::awaitable<std::expected<ProbeHit, core::CoreError>> probe_typed_info(
    ContextPtr ctx, std::string address);

// probe_typed_info, then the page's view of the answer. Remembers nothing.
boost::asio::awaitable<std::expected<DiscoveredVantle, core::CoreError>> probe_typed_address(
    ContextPtr ctx, std::string address);

// One run with the core's switches; known Vantles that answered are refreshed in "vantles.json"
// (new ones are not added) before the callback hears of them, in arrival order.
boost::asio::awaitable<DiscoveryOutcome> discover_and_remember(ContextPtr ctx,
                                                               DiscoveredCallback found);

// --- the sweep's arithmetic, pure ---------------------------------------------------------

// A prefix of 31, 32 or none becomes 24; below 22 becomes 22.
int sweep_prefix(std::optional<int> interface_prefix);
// Every host of the subnet of `local` with `prefix`, ascending, the network and broadcast
// addresses left out.
std::vector<Ipv4Host> sweep_hosts(Ipv4Host local, int prefix);
// Half the soft limit, 32 to 256.
std::size_t concurrency_from_limit(std::optional<std::uint64_t> soft_limit);

// Raises the soft open-files limit towards min(hard, 1024) when below it, and gives the number of
// probes that may be in flight; computed once per process.
std::size_t probe_concurrency();
// The one limit on probes in flight, shared by every discovery run of the process.
platform::AsyncSemaphore& probe_slots();

// The computer's own IPv4 address by the route to a public address (nothing is sent), with its
// interface's prefix and whether that interface is point-to-point.
struct LocalRoute {
  Ipv4Host address;
  std::optional<int> prefix;
  bool point_to_point = false;
};
std::optional<LocalRoute> local_ipv4_route();
// Only a private or link-local address on a broadcast interface is swept.
bool sweep_allowed(const LocalRoute& route);

}  // namespace quorvel::vantle
