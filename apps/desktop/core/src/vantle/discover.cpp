/*
 * Finds Vantles on the local network by running up to three sources at once, each probing
 * addresses and putting its hits on one shared channel. An empty optional on a channel is an end
 * marker, not a hit: run_discovery waits for one per started source, and discover_and_remember
 * stops its consumer with one. run_discovery drops repeated addresses; discover_and_remember then
 * refreshes known entries and checks tokens before its callback hears of a hit. Probes made by the
 * sources share the process-wide slots of probe_slots, while a typed address is probed without
 * taking one.
 */
#include "vantle/discover.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mdns/browser.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "vantle/known.hpp"

namespace quorvel::vantle {
namespace asio = boost::asio;

namespace {

// A routable public address: connecting a UDP socket to it only selects a route.
constexpr std::array<std::uint8_t, 4> kRouteProbeAddress{192, 0, 2, 1};

using HitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                               std::optional<ProbeHit>)>;

using platform::TaskGroup;
namespace mdns = platform::mdns;

asio::awaitable<void> probe_one(std::shared_ptr<VantleClient> client, VantleAddress address,
                                Duration timeout, Transport transport,
                                std::shared_ptr<HitChannel> out) {
  auto permit = co_await probe_slots().acquire();
  auto hit = co_await probe_vantle_info(client, std::move(address), timeout, transport);
  // Released before the send, so a probe that waits for room in the channel does not keep a slot
  // from other probes.
  permit.release();
  if (!hit) co_return;
  boost::system::error_code ec;
  // redirect_error turns a closed channel into `ec` instead of an exception, so a probe that
  // outlives its run ends quietly.
  co_await out->async_send(boost::system::error_code{}, std::optional<ProbeHit>(std::move(*hit)),
                           asio::redirect_error(asio::use_awaitable, ec));
}

// Probes every address with at most `limit` in flight (and within the process-wide limit).
asio::awaitable<void> probe_all(std::shared_ptr<VantleClient> client,
                                std::shared_ptr<const std::vector<VantleAddress>> addresses,
                                std::size_t limit, Duration timeout, Transport transport,
                                std::shared_ptr<HitChannel> out) {
  if (addresses->empty()) co_return;
  // The workers share this counter, and fetch_add gives each index out once. With 3 addresses and
  // a limit of 16, 3 workers start, indexes 0 to 2 are probed, and 3, 4 and 5 each end one worker.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto group = std::make_shared<TaskGroup>();
  auto ex = co_await asio::this_coro::executor;
  const std::size_t workers = std::min(limit, addresses->size());
  for (std::size_t w = 0; w < workers; ++w) {
    // Everything comes in as a parameter because parameters are kept in the coroutine's frame.
    // Captures would live in the lambda object, which is gone after this loop step while the
    // worker still runs.
    auto worker = [](std::shared_ptr<VantleClient> client,
                     std::shared_ptr<const std::vector<VantleAddress>> addresses,
                     std::shared_ptr<std::atomic<std::size_t>> next, Duration timeout,
                     Transport transport,
                     std::shared_ptr<HitChannel> out) -> asio::awaitable<void> {
      for (;;) {
        const std::size_t at = next->fetch_add(1);
        if (at >= addresses->size()) co_return;
        co_await probe_one(client, (*addresses)[at], timeout, transport, out);
      }
    };
    group->start(ex, worker(client, addresses, next, timeout, transport, out));
  }
  // The source must not end before its workers do, since run_source sends the end marker next and
  // no hit may follow it.
  co_await group->wait();
}

asio::awaitable<void> end_source(std::shared_ptr<HitChannel> out) {
  boost::system::error_code ec;
  co_await out->async_send(boost::system::error_code{}, std::optional<ProbeHit>(),
                           asio::redirect_error(asio::use_awaitable, ec));
}

// Runs one source to its end and then sends its end marker, also when it failed: the run waits
// for every marker.
asio::awaitable<void> run_source(Transport transport, const char* name, asio::awaitable<void> body,
                                 std::function<void(Transport)> on_start,
                                 std::shared_ptr<HitChannel> out) {
  // on_start is called inside the try, so a callback that throws is logged like a failed source
  // and the marker is still sent.
  try {
    if (on_start) on_start(transport);
    co_await std::move(body);
  } catch (...) {
    platform::log_task_failure(name, std::current_exception());
  }
  // Stands after the handler because co_await is not allowed inside a catch block. Without this
  // marker run_discovery would never see its count reach zero.
  co_await end_source(out);
}

asio::awaitable<void> remembered_source(std::shared_ptr<VantleClient> client,
                                        std::vector<VantleAddress> remembered, Duration timeout,
                                        std::shared_ptr<HitChannel> out) {
  auto list = std::make_shared<const std::vector<VantleAddress>>(std::move(remembered));
  co_await probe_all(client, list, kRememberedInFlight, timeout, Transport::remembered, out);
}

asio::awaitable<void> sweep_source(std::shared_ptr<VantleClient> client,
                                   std::shared_ptr<HitChannel> out) {
  auto find_route = [] { return local_ipv4_route(); };
  // The lookup makes synchronous system calls, so it goes through platform::blocking rather than
  // running directly in this coroutine.
  auto route = co_await platform::blocking(std::move(find_route));
  // Without a route, or with one that may not be swept, the source ends with no probe sent; that
  // is a normal end, not a failure.
  if (route && sweep_allowed(*route)) {
    std::vector<VantleAddress> hosts;
    for (const auto& host : sweep_hosts(route->address, sweep_prefix(route->prefix)))
      hosts.push_back(VantleAddress{host, kSweepPort});
    auto list = std::make_shared<const std::vector<VantleAddress>>(std::move(hosts));
    const std::size_t limit = probe_concurrency();
    // The second pass probes the whole list again, so a host that missed the first still has a
    // chance. One that answers twice is sent twice and reduced to one report by `seen` in
    // run_discovery. A /24 subnet means 254 hosts and 508 probes.
    for (int pass = 0; pass < 2; ++pass)
      co_await probe_all(client, list, limit, kSweepProbeTimeout, Transport::sweep, out);
  }
}

asio::awaitable<void> mdns_source(std::shared_ptr<VantleClient> client, Duration window,
                                  Duration timeout, std::shared_ptr<HitChannel> out) {
  auto ex = co_await asio::this_coro::executor;
  auto group = std::make_shared<TaskGroup>();
  auto probed = std::make_shared<std::vector<VantleAddress>>();
  // Captures by value, so the callback holds its own shares of the group, the channel and
  // `probed`. It only starts probes and does not wait for them, which lets the browse go on
  // meanwhile.
  std::function<void(mdns::MdnsService)> on_service = [=](mdns::MdnsService service) {
    for (auto& address : mdns_addresses_to_probe(service, *probed))
      group->start(ex, probe_one(client, address, timeout, Transport::mdns, out));
  };
  co_await mdns::browse_mdns(std::string(kVantleServiceType), window, std::move(on_service));
  // Probes started near the end of the window can still be running when the browse returns; their
  // hits must come before the end marker.
  co_await group->wait();
}

// Takes the queue and the hit by value because it is spawned detached and runs on after its caller
// has returned.
asio::awaitable<void> send_later(std::shared_ptr<HitChannel> queue, ProbeHit hit) {
  boost::system::error_code ec;
  co_await queue->async_send(boost::system::error_code{}, std::optional<ProbeHit>(std::move(hit)),
                             asio::redirect_error(asio::use_awaitable, ec));
}

// The index of the host's variant alternative comes first, so hosts of different kinds stay
// distinct even if they print as the same text.
std::string address_key(const VantleAddress& address) {
  return std::to_string(address.host.index()) + "|" + fmt_host_port(address);
}

}  // namespace

std::vector<VantleAddress> mdns_addresses_to_probe(const mdns::MdnsService& service,
                                                   std::vector<VantleAddress>& probed) {
  std::vector<VantleAddress> addresses;
  for (const auto& ip : service.ipv4)
    addresses.push_back(VantleAddress{Ipv4Host{ip}, service.port});
  // The host name is a fallback, used only when the service gave no IPv4 address. The final dot of
  // a full DNS name is cut first: "box.local." with port 8000 is parsed as "box.local:8000". A
  // name that does not parse adds nothing.
  if (addresses.empty()) {
    std::string host = service.host;
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (auto parsed = parse_vantle_address(host + ":" + std::to_string(service.port)))
      addresses.push_back(std::move(*parsed));
  }
  std::vector<VantleAddress> fresh;
  for (auto& address : addresses) {
    // Addresses already probed are skipped before the limit is looked at. The limit counts over
    // the whole browse: with 62 in `probed`, a service with four new addresses yields two.
    if (std::find(probed.begin(), probed.end(), address) != probed.end()) continue;
    if (probed.size() >= kMaxMdnsAddresses) break;
    probed.push_back(address);
    fresh.push_back(std::move(address));
  }
  return fresh;
}

DiscoverOptions new_discover_options(std::vector<VantleAddress> remembered, bool sweep,
                                     MdnsSetting mdns) {
  DiscoverOptions options;
  options.remembered = std::move(remembered);
  options.sweep = sweep;
  // Only an explicit off disables mDNS; unset counts as on.
  options.mdns = mdns != MdnsSetting::off;
  return options;
}

asio::awaitable<std::vector<VantleAddress>> remembered_addresses(ContextPtr ctx) {
  auto list = co_await read_known_vantles(ctx->known);
  std::vector<VantleAddress> out;
  for (const auto& entry : list) {
    if (!entry.address) continue;
    if (auto parsed = parse_vantle_address(*entry.address)) out.push_back(std::move(*parsed));
  }
  auto folder = ctx->companion_folder;
  auto read_tool = [folder] { return tool_candidate_addresses(folder); };
  auto tool = co_await platform::blocking(std::move(read_tool));
  // Fixed before anything of the tool's is appended, so its addresses are compared with the known
  // ones only, not with each other. The search range is taken from out.begin() anew each time
  // because push_back may move the storage.
  const std::size_t known_count = out.size();
  for (auto& address : tool) {
    if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(known_count), address) ==
        out.begin() + static_cast<std::ptrdiff_t>(known_count))
      out.push_back(std::move(address));
  }
  co_return out;
}

asio::awaitable<DiscoveryOutcome> run_discovery(std::shared_ptr<VantleClient> client,
                                                DiscoverOptions options, FoundCallback found) {
  DiscoveryOutcome outcome;
  // Records what was switched on, whether or not a source later finds something or fails. This
  // must come before options.remembered is moved away below.
  if (options.mdns) outcome.tried.push_back(Transport::mdns);
  if (options.sweep) outcome.tried.push_back(Transport::sweep);
  if (!options.remembered.empty()) outcome.tried.push_back(Transport::remembered);

  auto caller = co_await asio::this_coro::executor;
  // The sources run on one strand, and probe_all and mdns_source start their probes on the
  // executor they find there, so these coroutines interleave but do not run in parallel.
  auto strand = asio::make_strand(caller);
  auto out = std::make_shared<HitChannel>(caller, 64);
  // However the run ends, a source still sending finds the channel closed instead of waiting
  // for a reader that is gone.
  struct CloseOnExit {
    std::shared_ptr<HitChannel> channel;
    ~CloseOnExit() { channel->close(); }
  } close_on_exit{out};
  int running = 0;
  auto start = [&](Transport transport, const char* name, asio::awaitable<void> body) {
    // Counted here, before the spawn, and only this coroutine changes the count, so it needs no
    // lock. The body has not begun yet: an awaitable starts when run_source awaits it.
    ++running;
    asio::co_spawn(strand,
                   run_source(transport, name, std::move(body), options.on_source_start, out),
                   asio::detached);
  };
  if (options.mdns) {
    start(Transport::mdns, "discovery by mDNS",
          mdns_source(client, options.browse_window, options.probe_timeout, out));
  }
  if (options.sweep) start(Transport::sweep, "discovery by sweep", sweep_source(client, out));
  if (!options.remembered.empty()) {
    start(Transport::remembered, "discovery at remembered addresses",
          remembered_source(client, std::move(options.remembered), options.probe_timeout, out));
  }

  std::set<std::string> seen;
  // With three sources the loop ends at the third marker. Each source sends its marker after its
  // last hit, so nothing is left unread then. With no source on, the loop is skipped and the
  // outcome is empty.
  while (running > 0) {
    auto item = co_await out->async_receive(asio::use_awaitable);
    if (!item) {
      --running;
      continue;
    }
    // The first hit for an address wins, so the transport reported is that of the source whose
    // answer arrived first.
    if (!seen.insert(address_key(item->address)).second) continue;
    if (found) found(std::move(*item));
  }
  outcome.found = seen.size();
  co_return outcome;
}

asio::awaitable<std::expected<ProbeHit, core::CoreError>> probe_typed_info(
    ContextPtr ctx, std::string address_text) {
  auto address = check_vantle_address(ctx->allow_loopback, address_text);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto hit =
      co_await probe_vantle_info(ctx->client, *address, ctx->probe_timeout, Transport::typed);
  // The address was not moved into the probe above because the error is built from it here.
  if (!hit) co_return std::unexpected(probe_error(hit.error(), *address));
  co_return std::move(*hit);
}

asio::awaitable<std::expected<DiscoveredVantle, core::CoreError>> probe_typed_address(
    ContextPtr ctx, std::string address_text) {
  auto hit = co_await probe_typed_info(ctx, std::move(address_text));
  if (!hit) co_return std::unexpected(std::move(hit.error()));
  co_return co_await discovered_from_info(ctx, std::move(*hit));
}

asio::awaitable<DiscoveredVantle> discovered_from_info(ContextPtr ctx, ProbeHit hit) {
  DiscoveredVantle out;
  out.address = fmt_host_port(hit.address);
  out.fingerprint = identity_fingerprint(hit.info);
  out.name = hit.info.name;
  out.model = hit.info.model;
  out.os = hit.info.os;
  out.transport = hit.transport;
  // Tokens are looked up by fingerprint, so an answer without one is shown without any token
  // check.
  if (out.fingerprint) {
    VantleApi api{.address = hit.address,
                  .probe_timeout = ctx->probe_timeout,
                  .request_timeout = ctx->request_timeout,
                  .approval_timeout = ctx->approval_timeout,
                  .upload_timeout = ctx->upload_timeout,
                  .client = ctx->client};
    auto token = co_await vantle_token(ctx, *out.fingerprint, api);
    // Two levels are tested: the lookup may fail, or succeed and hold no token. In both cases the
    // Vantle is not asked.
    if (token && *token)
      out.paired = co_await check_token_with_apps(ctx, api, **token) == TokenCheck::Accepted;
  }
  co_return out;
}

asio::awaitable<DiscoveryOutcome> discover_and_remember(ContextPtr ctx, DiscoveredCallback found) {
  auto remembered = co_await remembered_addresses(ctx);
  auto options = new_discover_options(std::move(remembered), ctx->sweep, ctx->mdns);

  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // A second channel stands between the run and the consumer, because the consumer awaits the
  // store and a token check for each hit and would otherwise hold up the run's own reading.
  auto queue = std::make_shared<HitChannel>(ex, 1024);
  FoundCallback forward = [queue](ProbeHit hit) {
    // Unbounded in effect: the consumer below drains it while the run goes on.
    if (!queue->try_send(boost::system::error_code{}, std::optional<ProbeHit>(hit))) {
      // try_send was given a copy, so `hit` is still whole here and can wait for room in a
      // coroutine of its own.
      asio::co_spawn(queue->get_executor(), send_later(queue, std::move(hit)), asio::detached);
    }
  };

  auto producer = [](std::shared_ptr<VantleClient> client, DiscoverOptions options,
                     FoundCallback forward,
                     std::shared_ptr<HitChannel> queue) -> asio::awaitable<DiscoveryOutcome> {
    auto outcome = co_await run_discovery(client, std::move(options), std::move(forward));
    boost::system::error_code ec;
    // Ends the consumer's loop; without it the joined await below would not finish.
    co_await queue->async_send(boost::system::error_code{}, std::optional<ProbeHit>(),
                               asio::redirect_error(asio::use_awaitable, ec));
    co_return outcome;
  };
  auto consumer = [](ContextPtr ctx, std::shared_ptr<HitChannel> queue,
                     DiscoveredCallback found) -> asio::awaitable<void> {
    for (;;) {
      auto item = co_await queue->async_receive(asio::use_awaitable);
      if (!item) co_return;
      if (auto fp = identity_fingerprint(item->info)) {
        // Looking the fingerprint up first is what keeps new Vantles out of the store. The result
        // of the refresh is dropped, so a failed one does not hide the hit from the callback.
        if (co_await find_known_vantle_by_fingerprint(ctx->known, *fp))
          (void)co_await remember_probed_vantle(ctx->known, *item, ctx->allow_loopback);
      }
      auto view = co_await discovered_from_info(ctx, std::move(*item));
      if (found) found(std::move(view));
    }
  };
  // Finishes when both sides have; if one throws, the other is cancelled. The consumer returns
  // nothing, so the joined result is just the run's outcome.
  auto both = co_await (producer(ctx->client, std::move(options), std::move(forward), queue) &&
                        consumer(ctx, queue, std::move(found)));
  co_return both;
}

int sweep_prefix(std::optional<int> interface_prefix) {
  // A negative prefix also counts as unusable. Examples: none gives 24, 16 gives 22 and 28 stays
  // 28, so a sweep covers at most 1022 hosts.
  if (!interface_prefix || *interface_prefix >= 31 || *interface_prefix < 0) return 24;
  return std::max(*interface_prefix, 22);
}

std::vector<Ipv4Host> sweep_hosts(Ipv4Host local, int prefix) {
  const auto& o = local.octets;
  const std::uint32_t ip =
      (std::uint32_t{o[0]} << 24) | (std::uint32_t{o[1]} << 16) | (std::uint32_t{o[2]} << 8) | o[3];
  const std::uint32_t mask = prefix <= 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  const std::uint32_t network = ip & mask;
  const std::uint32_t broadcast = network | ~mask;
  std::vector<Ipv4Host> out;
  for (std::uint32_t h = network + 1; h < broadcast; ++h) {
    out.push_back(Ipv4Host{{static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
                            static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)}});
  }
  return out;
}

std::size_t concurrency_from_limit(std::optional<std::uint64_t> soft_limit) {
  if (!soft_limit) return 256;
  // Half of the descriptors stay free for the rest of the process. A limit of 300 gives 150, 40
  // gives 32 and 1024 gives 256.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(*soft_limit / 2, 32, 256));
}

std::size_t probe_concurrency() {
  static const std::size_t value = [] {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return concurrency_from_limit(std::nullopt);
    // Capped by the hard limit because the soft limit cannot be set above it.
    const rlim_t target = std::min<rlim_t>(lim.rlim_max, 1024);
    if (lim.rlim_cur < target) {
      struct rlimit raised = lim;
      raised.rlim_cur = target;
      // Updated only when the raise worked, so the result follows the limit in force. From a soft
      // limit of 256 and a high hard limit, success gives 256 probes and failure 128.
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim.rlim_cur = target;
    }
    return concurrency_from_limit(static_cast<std::uint64_t>(lim.rlim_cur));
  }();
  return value;
}

platform::AsyncSemaphore& probe_slots() {
  // Built on first use, which also raises the open-files limit if that has not happened yet.
  static platform::AsyncSemaphore slots(probe_concurrency());
  return slots;
}

std::optional<LocalRoute> local_ipv4_route() {
  LocalRoute route;
  try {
    asio::io_context io;
    asio::ip::udp::socket socket(io);
    socket.open(asio::ip::udp::v4());
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    // Connecting a UDP socket makes the system choose a route and with it the local address, which
    // is read back below.
    socket.connect(asio::ip::udp::endpoint(asio::ip::address_v4(kRouteProbeAddress), 80));
    const auto local = socket.local_endpoint().address();
    if (!local.is_v4()) return std::nullopt;
    route.address = Ipv4Host{local.to_v4().to_bytes()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
  struct ifaddrs* list = nullptr;
  // The address alone is still useful: sweep_prefix turns the missing prefix into 24.
  if (::getifaddrs(&list) != 0) return route;
  for (auto* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    std::array<std::uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &sin->sin_addr, 4);
    if (bytes != route.address.octets) continue;
    if (it->ifa_netmask) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(it->ifa_netmask);
      route.prefix = __builtin_popcount(mask->sin_addr.s_addr);
    }
    route.point_to_point = (it->ifa_flags & IFF_POINTOPOINT) != 0;
    break;
  }
  ::freeifaddrs(list);
  return route;
}

bool sweep_allowed(const LocalRoute& route) {
  if (route.point_to_point) return false;
  // Reuses the rules for typed addresses, with loopback always refused here whatever the context
  // allows.
  return check_vantle_address(false, fmt_host_port(VantleAddress{route.address, kSweepPort}))
      .has_value();
}

}  // namespace quorvel::vantle
