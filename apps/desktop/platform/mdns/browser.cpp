/*
 * Listens for mDNS answers for a fixed window and hands each distinct resolved service to a
 * callback. One UDP socket both sends the PTR queries, once at the start and then about every
 * second, and receives the replies. Each datagram is parsed, the records that matter are added to
 * a list that lasts for the whole browse, and the services are resolved again from that list, so
 * facts spread over several packets can combine. A set of already reported services keeps repeats
 * away from the callback.
 */
#include "mdns/browser.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/timeout.hpp"

namespace quorvel::platform::mdns {
namespace asio = boost::asio;

namespace {

constexpr std::array<std::uint8_t, 4> kMdnsGroup{224, 0, 0, 251};
// Size of the receive buffer; the part of a longer datagram that does not fit is lost.
constexpr std::size_t kMaxPacket = 9000;
// Answers kept from one browse; a noisy network cannot grow it without bound.
constexpr std::size_t kMaxKeptRecords = 512;

// IPv4 addresses of the interfaces that can send multicast, loopback left out.
std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> out;
  struct ifaddrs* list = nullptr;
  // On failure the list stays empty, which makes browse_mdns leave the choice of interface to the
  // system.
  if (::getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so the pointer is tested before the
    // family is read.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0 ||
        (it->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &sin->sin_addr, 4);
    out.emplace_back(bytes);
  }
  ::freeifaddrs(list);
  return out;
}

using ServiceKey = std::tuple<std::string, std::string, std::uint16_t, std::vector<Ipv4>>;

// Covers every field of the service, so a change in any of them makes a new key. The addresses
// arrive sorted, so the order of the A records does not matter.
ServiceKey key_of(const MdnsService& s) {
  return {s.instance, s.host, s.port, s.ipv4};
}

}  // namespace

asio::awaitable<bool> browse_mdns(std::string service_type,
                                  std::chrono::steady_clock::duration window,
                                  std::function<void(MdnsService)> on_service) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(ex);
  const asio::ip::address_v4 group(kMdnsGroup);
  const auto interfaces = multicast_interfaces();
  try {
    socket.open(asio::ip::udp::v4());
    // Both reuse options must be set before bind(), which is where a port conflict would be
    // reported.
    socket.set_option(asio::socket_base::reuse_address(true));
    int one = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kMdnsPort));
    socket.set_option(asio::ip::multicast::hops(255));
    bool joined = false;
    for (const auto& iface : interfaces) {
      boost::system::error_code ec;
      socket.set_option(asio::ip::multicast::join_group(group, iface), ec);
      // One membership is enough to go on; an interface that refuses to join is passed over.
      joined = joined || !ec;
    }
    // Without an interface the system picks one. This overload throws on failure, which turns into
    // the false result below.
    if (!joined) socket.set_option(asio::ip::multicast::join_group(group));
  } catch (const std::exception&) {
    co_return false;
  }

  const auto query = build_ptr_query(service_type);
  const asio::ip::udp::endpoint target(group, kMdnsPort);
  auto send_queries = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    if (interfaces.empty()) {
      co_await socket.async_send_to(asio::buffer(query), target,
                                    asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    for (const auto& iface : interfaces) {
      // The outgoing interface is a setting of the socket, so it has to be changed before each
      // send; otherwise every query would leave through the same one.
      socket.set_option(asio::ip::multicast::outbound_interface(iface), ec);
      co_await socket.async_send_to(asio::buffer(query), target,
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  co_await send_queries();

  const auto deadline = std::chrono::steady_clock::now() + window;
  auto next_query = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<DnsRecord> kept;
  std::set<ServiceKey> reported;
  std::vector<std::uint8_t> buffer(kMaxPacket);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (now >= next_query) {
      co_await send_queries();
      next_query = now + std::chrono::seconds(1);
    }
    // Positive, because both times are later than `now` at this point. With a window of 2.5 s,
    // queries go out at about 0, 1 and 2 s, and the last wait is at most 0.5 s.
    const auto wait = std::min(deadline, next_query) - now;
    asio::ip::udp::endpoint from;
    auto receive = [](asio::ip::udp::socket& s, std::vector<std::uint8_t>& buf,
                      asio::ip::udp::endpoint& from) -> asio::awaitable<std::size_t> {
      boost::system::error_code ec;
      auto n = co_await s.async_receive_from(asio::buffer(buf), from,
                                             asio::redirect_error(asio::use_awaitable, ec));
      co_return ec ? 0 : n;
    };
    auto got = co_await with_timeout(receive(socket, buffer, from), wait);
    if (!got || *got == 0) continue;
    auto msg = parse_dns_message(std::span<const std::uint8_t>(buffer.data(), *got));
    if (!msg || !msg->response) continue;
    keep_service_records(kept, std::move(msg->records), service_type, kMaxKeptRecords);
    for (auto& service : resolve_services(kept, service_type)) {
      // The key is taken before the service is moved away. An instance first resolved without
      // addresses is reported again once an A record for its host arrives, since its key has
      // changed.
      if (reported.insert(key_of(service)).second && on_service) on_service(std::move(service));
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return true;
}

}  // namespace quorvel::platform::mdns
