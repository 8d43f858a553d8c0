// The update facility: reads the signed update feed, offers a release only when its version is
// greater than the running one, downloads the package for this build's target, checks its
// minisign signature and installs it over the running executable. Restarting into the new
// version is the web shell's business (webshell::App::restart_in_place).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "updater/error.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"
#include "updater/package.hpp"
#include "updater/version.hpp"

namespace quorvel::platform::updater {

// The whole package is held in memory until its signature verifies; this bounds it.
inline constexpr std::uint64_t kDefaultMaxPackageBytes = 256ull * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxFeedBytes = 1024 * 1024;
// A feed or package server that stops sending for this long fails the request.
inline constexpr std::chrono::seconds kDefaultIdleTimeout{60};
inline constexpr std::chrono::seconds kDefaultConnectTimeout{30};

struct UpdaterConfig {
  // Feed addresses, tried in order until one gives a valid feed.
  std::vector<std::string> endpoints;
  // Base64 of the minisign public-key file that every package must be signed with.
  std::string pubkey;
  // The running program's version (a semantic version).
  std::string current_version;
  // The package's target in the feed; none: no update is offered.
  std::optional<std::string> target =
      build_target().transform([](std::string_view name) { return std::string(name); });
  // Lets feed and package addresses be http:// on a loopback host (test-hook builds only).
  bool allow_loopback_http = false;
  std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;
  std::size_t max_feed_bytes = kDefaultMaxFeedBytes;
  net::Duration connect_timeout = kDefaultConnectTimeout;
  net::Duration idle_timeout = kDefaultIdleTimeout;
  std::optional<std::string> user_agent;
  // Authorities trusted besides the system store.
  std::optional<std::filesystem::path> extra_ca_file;
};

// A release newer than the running program, as the feed describes it.
struct PendingUpdate {
  std::string current_version;
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package for this build's target
  std::string signature;  // base64 of its minisign signature file
};

// Once per chunk received: its length and the length the answer announced, if it did.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
// Once, when the whole package has arrived.
using FinishedCallback = std::function<void()>;

// https:// with a host; with `allow_loopback_http` also http:// on 127.0.0.0/8, ::1 or
// "localhost".
bool is_allowed_address(std::string_view url, bool allow_loopback_http);

// Its calls run on the caller's executor; the updater must outlive them.
class Updater {
 public:
  // Fails (kind `settings` or `address`) without a feed address, with an address that may not
  // be used, a public key that is not a minisign key, or a running version that is not a
  // semantic version; also when the HTTP client cannot be made.
  static std::expected<std::shared_ptr<Updater>, Error> create(UpdaterConfig config);

  // The feed's release when it is newer than the running version; none when it is not, and
  // without reading the feed when there is no target.
  boost::asio::awaitable<std::expected<std::optional<PendingUpdate>, Error>> check();

  // The package's bytes. Asks for "application/octet-stream"; an answer outside 200 to 299
  // fails with "Download request failed with status: {}"; a package over the cap fails with
  // `too_large` as soon as it is announced or reached. The callbacks run on the connection's
  // strand and must not block.
  boost::asio::awaitable<std::expected<std::string, Error>> download(PendingUpdate update,
                                                                     ChunkCallback on_chunk,
                                                                     FinishedCallback on_finished);

  // Checks the bytes against the update's signature. Blocking.
  std::expected<VerifiedPackage, Error> verify(std::string bytes,
                                               const PendingUpdate& update) const;

  // download, then verify and install_package over `executable` on the blocking pool.
  boost::asio::awaitable<std::expected<void, Error>> download_and_install(
      PendingUpdate update, std::filesystem::path executable, ChunkCallback on_chunk,
      FinishedCallback on_finished);

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, PublicKey key, Version current,
          std::shared_ptr<net::HttpClient> client);
  boost::asio::awaitable<std::expected<Release, Error>> read_feed(const std::string& endpoint);

  UpdaterConfig config_;
  PublicKey key_;
  Version current_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace quorvel::platform::updater
