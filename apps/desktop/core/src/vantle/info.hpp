// A probe of "vantle/info": whether a Vantle answers at an address, and which one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core_error.hpp"
#include "vantle/address.hpp"
#include "vantle/api.hpp"
#include "vantle/error.hpp"

namespace quorvel::vantle {

// What a Vantle says about itself. A present value may be empty; it still counts.
struct VantleInfo {
  std::vector<std::string> capabilities;
  std::optional<std::string> model;
  std::optional<std::string> name;
  std::optional<std::string> os;

  friend bool operator==(const VantleInfo&, const VantleInfo&) = default;
};

// How an address came to be probed.
enum class Transport : std::uint8_t { mdns = 0, sweep = 1, remembered = 2, typed = 3 };

struct ProbeHit {
  VantleInfo info;
  VantleAddress address;  // the address that answered
  Transport transport;
};

// Something answered 2xx, but not as a Vantle.
struct NotAVantle {
  friend bool operator==(const NotAVantle&, const NotAVantle&) = default;
};

using ProbeFailure = std::variant<NotAVantle, VantleError>;

// A probed Vantle as the page is shown it.
struct DiscoveredVantle {
  std::string address;  // text form of the address that answered
  std::optional<std::string> fingerprint;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> os;
  Transport transport = Transport::typed;
  bool paired = false;
};

// Asks `address` for GET "vantle/info" without a token, the whole exchange bounded by `timeout`.
boost::asio::awaitable<std::expected<ProbeHit, ProbeFailure>> probe_vantle_info(
    std::shared_ptr<VantleClient> client, VantleAddress address, Duration timeout,
    Transport transport);

// Reads an info answer; a body that is not a JSON object gives nothing but absent values.
VantleInfo parse_vantle_info(std::string_view body);

// Whether an info answer is a Vantle's: some capability, a model or a name.
bool is_vantle_info(const VantleInfo& info);

// The CoreError of a failed probe at `address`.
core::CoreError probe_error(const ProbeFailure& failure, const VantleAddress& address);

// The present parts joined with "|", hashed with SHA-256, as 64 lower-case hex digits; none
// when no part is present.
std::optional<std::string> fingerprint_of_parts(std::span<const std::optional<std::string>> parts);

// The fingerprint of the model, then the name.
std::optional<std::string> identity_fingerprint(const VantleInfo& info);

}  // namespace quorvel::vantle
