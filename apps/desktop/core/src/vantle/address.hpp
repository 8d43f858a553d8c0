// Where a Vantle answers: an IP address or a multicast-DNS name, and a port.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core_error.hpp"

namespace quorvel::vantle {

inline constexpr std::uint16_t kDefaultVantlePort = 8843;

struct Ipv4Host {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4Host&, const Ipv4Host&) = default;
};

struct Ipv6Host {
  std::array<std::uint8_t, 16> octets{};
  friend bool operator==(const Ipv6Host&, const Ipv6Host&) = default;
};

// Always lower case, without a trailing dot: "localhost" or a dotted name ending ".local".
struct NameHost {
  std::string name;
  friend bool operator==(const NameHost&, const NameHost&) = default;
};

struct VantleAddress {
  std::variant<Ipv4Host, Ipv6Host, NameHost> host;
  std::uint16_t port = kDefaultVantlePort;

  friend bool operator==(const VantleAddress&, const VantleAddress&) = default;
};

enum class AddressProblem { Empty, NotHttp, BadPort, BadHost };

// The sentence the user is shown for a problem.
std::string_view address_problem_text(AddressProblem problem);

// Reads a typed or stored address: an optional "http://", a host, an optional port; any path,
// query or fragment is ignored. Pure.
std::expected<VantleAddress, AddressProblem> parse_vantle_address(std::string_view text);

// The text form "host:port" (an IPv6 host in brackets, RFC 5952 form); used in messages, URLs
// and files, and parsed back to the same address.
std::string fmt_host_port(const VantleAddress& address);

// Reads an address that a person or a page supplied and accepts it only on the local network
// (private and link-local ranges, ".local" names), or on loopback when `allow_loopback` is on.
std::expected<VantleAddress, core::CoreError> check_vantle_address(bool allow_loopback,
                                                                   std::string_view text);

}  // namespace quorvel::vantle
