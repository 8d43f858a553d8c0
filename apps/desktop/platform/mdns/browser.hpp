// A small mDNS browser on Asio UDP: bound to port 5353 with address and port reuse, so it
// coexists with a system daemon, and joined to the group on every multicast interface.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mdns/dns_message.hpp"

namespace quorvel::platform::mdns {

// Browses `service_type` for `window`: sends PTR queries and calls `on_service` (from the
// awaiting task) for every resolved service heard. False when the browser could not start (no
// socket, no multicast membership).
boost::asio::awaitable<bool> browse_mdns(std::string service_type,
                                         std::chrono::steady_clock::duration window,
                                         std::function<void(MdnsService)> on_service);

}  // namespace quorvel::platform::mdns
