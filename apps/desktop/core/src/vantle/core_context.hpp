// What the Vantle link needs from the core: folders, the secret store, the one Vantle client,
// the known-Vantles store, durations and switches. The core object holds one of these.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "secret_store.hpp"
#include "vantle/api.hpp"

namespace quorvel::vantle {

class KnownStore;

enum class MdnsSetting : std::uint8_t { off, on, unset };

// Looks a host name up: the endpoints, or why there are none.
using NameLookup = std::function<boost::asio::awaitable<
    std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::error_code>>(
    std::string host, std::uint16_t port, std::optional<Duration> timeout)>;

struct VantleContext {
  std::filesystem::path data_folder;
  // "vantle-connect" under ".config" in the home folder; read only, never written.
  std::optional<std::filesystem::path> companion_folder;
  std::shared_ptr<core::SecretStore> secrets;
  std::shared_ptr<VantleClient> client;
  std::shared_ptr<KnownStore> known;

  Duration probe_timeout = kProbeTimeout;
  Duration request_timeout = kRequestTimeout;
  Duration approval_timeout = kApprovalTimeout;
  Duration upload_timeout = kUploadTimeout;

  // Where a Vantle's name points before a pairing token may go there; tests put a stand-in here.
  NameLookup look_up_name = platform::net::look_up_host;

  bool sweep = true;
  bool allow_loopback = false;
  MdnsSetting mdns = MdnsSetting::unset;
};
using ContextPtr = std::shared_ptr<const VantleContext>;

}  // namespace quorvel::vantle
