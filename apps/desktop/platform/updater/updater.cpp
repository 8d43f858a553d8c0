/*
 * Finds a newer release in the configured feeds, downloads its package and hands it over for
 * verification and installation. `create` validates the whole configuration once, so the
 * coroutines can rely on a parsed key, a parsed version and at least one feed address. `check`
 * turns a feed into a PendingUpdate, which the caller passes back to `download` or
 * `download_and_install`; nothing about a pending update is stored in the updater. Within a
 * download, the request callbacks and the coroutine share one Transfer, which enforces the size
 * limit. Hashing and disk work go to the blocking pool.
 */
#include "updater/updater.hpp"

#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/loopback.hpp"
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"

namespace quorvel::platform::updater {
namespace {

namespace asio = boost::asio;

// Names the phase in the text and passes the client's error code through, so callers can still
// tell the causes apart.
Error http_error(std::string_view what, const net::HttpError& error) {
  return Error{ErrorKind::http,
               fmt::format("{} failed ({}): {}", what, net::phase_name(error.phase), error.text),
               error.code};
}

// The whole value must be a decimal number that fits 64 bits: "1048576" is taken, while "12 ",
// "+5" and an overflowing number give none. Without a length the early size test is skipped and
// the sink alone enforces the cap.
std::optional<std::uint64_t> announced_length(const net::Response& head) {
  auto value = head.headers.get("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// What one download shares with its callbacks, which run on the connection's strand.
struct Transfer {
  // Stays at or below `cap` in size; the sink's subtraction relies on that.
  std::string bytes;
  std::optional<std::uint64_t> total;
  std::uint64_t cap = 0;
  bool too_large = false;
  ChunkCallback on_chunk;
};

}  // namespace

bool is_allowed_address(std::string_view url, bool allow_loopback_http) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return false;
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && allow_loopback_http && net::is_loopback_host(*parsed);
}

Updater::Updater(UpdaterConfig config, PublicKey key, Version current,
                 std::shared_ptr<net::HttpClient> client)
    : config_(std::move(config)),
      key_(key),
      current_(std::move(current)),
      client_(std::move(client)) {}

std::expected<std::shared_ptr<Updater>, Error> Updater::create(UpdaterConfig config) {
  if (config.endpoints.empty()) {
    return std::unexpected(Error{ErrorKind::settings, "no update feed address is configured", {}});
  }
  for (const auto& endpoint : config.endpoints) {
    if (!is_allowed_address(endpoint, config.allow_loopback_http)) {
      return std::unexpected(
          Error{ErrorKind::address, "the update feed address is not an https address", {}});
    }
  }
  // Decoded here so that a bad key fails at creation and not after a package has been downloaded.
  auto key = decode_public_key(config.pubkey);
  if (!key) return std::unexpected(Error{ErrorKind::settings, key.error(), {}});
  auto current = parse_version(config.current_version);
  if (!current) {
    return std::unexpected(
        Error{ErrorKind::settings, "the running version is not a semantic version", {}});
  }
  net::ClientSettings settings;
  settings.user_agent = config.user_agent;
  settings.connect_timeout = config.connect_timeout;
  settings.read_timeout = config.idle_timeout;
  settings.follow_redirects = net::kMaxRedirects;
  settings.use_environment_proxy = true;
  settings.extra_ca_file = config.extra_ca_file;
  auto client = net::HttpClient::create(std::move(settings));
  if (!client) return std::unexpected(Error{ErrorKind::settings, client.error(), {}});
  // The constructor is private, which std::make_shared could not reach. `config` is moved only now
  // because the client settings above were copied from it.
  return std::shared_ptr<Updater>(
      new Updater(std::move(config), *key, std::move(*current), std::move(*client)));
}

asio::awaitable<std::expected<Release, Error>> Updater::read_feed(const std::string& endpoint) {
  net::Request request("GET", endpoint);
  request.headers.set("Accept", "application/json");
  request.max_body = config_.max_feed_bytes;
  auto answer = co_await client_->send(std::move(request));
  if (!answer) {
    if (answer.error().is_too_large()) {
      co_return std::unexpected(
          Error{ErrorKind::too_large, "the update feed is larger than its limit", {}});
    }
    co_return std::unexpected(http_error("the update feed request", answer.error()));
  }
  if (answer->status / 100 != 2) {
    co_return std::unexpected(Error{
        ErrorKind::status, fmt::format("Feed request failed with status: {}", answer->status), {}});
  }
  // The target must be set; `check` returns before calling this when it is not.
  auto release = parse_feed(answer->body, *config_.target);
  if (!release) co_return std::unexpected(Error{ErrorKind::feed, release.error(), {}});
  co_return std::move(*release);
}

asio::awaitable<std::expected<std::optional<PendingUpdate>, Error>> Updater::check() {
  // A package for another architecture would install a program that cannot start.
  if (!config_.target) co_return std::nullopt;
  // Holds the latest feed failure. It is set whenever the loop runs to its end, because `create`
  // refuses an empty endpoint list and only a failed read continues the loop.
  std::optional<Error> last;
  for (const auto& endpoint : config_.endpoints) {
    auto release = co_await read_feed(endpoint);
    if (!release) {
      last = std::move(release.error());
      continue;
    }
    // The first readable feed decides: with 1.2.0 running, a feed offering 1.2.0 or 1.1.9 ends the
    // check with no update, and later endpoints are not asked.
    if (compare_versions(release->parsed, current_) <= 0) co_return std::nullopt;
    if (!is_allowed_address(release->url, config_.allow_loopback_http)) {
      co_return std::unexpected(
          Error{ErrorKind::address, "the update's package address is not an https address", {}});
    }
    co_return PendingUpdate{config_.current_version,   std::move(release->version),
                            std::move(release->notes), std::move(release->pub_date),
                            std::move(release->url),   std::move(release->signature)};
  }
  co_return std::unexpected(std::move(*last));
}

asio::awaitable<std::expected<std::string, Error>> Updater::download(PendingUpdate update,
                                                                     ChunkCallback on_chunk,
                                                                     FinishedCallback on_finished) {
  // Tested again because the update comes from the caller and need not be the one `check`
  // returned.
  if (!is_allowed_address(update.url, config_.allow_loopback_http)) {
    co_return std::unexpected(
        Error{ErrorKind::address, "the update's package address is not an https address", {}});
  }
  // Shared ownership keeps the buffer alive for the callbacks as well as for this coroutine, which
  // reads the result after the request.
  auto transfer = std::make_shared<Transfer>();
  transfer->cap = config_.max_package_bytes;
  transfer->on_chunk = std::move(on_chunk);
  net::Request request("GET", update.url);
  request.headers.set("Accept", "application/octet-stream");
  // Answering false refuses the body before it is received, when the announced length already
  // exceeds the cap.
  request.on_head = [transfer](const net::Response& head) {
    transfer->total = announced_length(head);
    transfer->too_large = transfer->total && *transfer->total > transfer->cap;
    return !transfer->too_large;
  };
  request.sink = [transfer](std::string_view piece) -> asio::awaitable<bool> {
    // Compares with the room left, so the sum cannot overflow: with a cap of 100 and 90 bytes
    // held, a piece of 11 is refused and one of 10 fits. This also covers a missing or understated
    // length.
    if (piece.size() > transfer->cap - transfer->bytes.size()) {
      transfer->too_large = true;
      co_return false;
    }
    transfer->bytes.append(piece);
    if (transfer->on_chunk) transfer->on_chunk(piece.size(), transfer->total);
    co_return true;
  };
  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return std::unexpected(http_error("the package download", answer.error()));
  if (answer->status / 100 != 2) {
    co_return std::unexpected(
        Error{ErrorKind::status,
              fmt::format("Download request failed with status: {}", answer->status),
              {}});
  }
  // Tested before completeness, so that a body refused for its size is reported as too large and
  // not as cut short.
  if (transfer->too_large) {
    co_return std::unexpected(
        Error{ErrorKind::too_large,
              fmt::format("the package is larger than the limit of {} bytes", transfer->cap),
              {}});
  }
  if (!answer->body_complete) {
    co_return std::unexpected(Error{ErrorKind::http, "the package download was cut short", {}});
  }
  // Tells only that all bytes arrived; in `download_and_install` the signature is checked after
  // this call.
  if (on_finished) on_finished();
  co_return std::move(transfer->bytes);
}

std::expected<VerifiedPackage, Error> Updater::verify(std::string bytes,
                                                      const PendingUpdate& update) const {
  return verify_package(std::move(bytes), update.signature, key_);
}

asio::awaitable<std::expected<void, Error>> Updater::download_and_install(
    PendingUpdate update, std::filesystem::path executable, ChunkCallback on_chunk,
    FinishedCallback on_finished) {
  // Passes a copy of `update`, since its signature is needed once the download is done.
  auto bytes = co_await download(update, std::move(on_chunk), std::move(on_finished));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // A named task: g++ 12 mishandles init-captures of a lambda made inside a co_await.
  auto task = [bytes = std::move(*bytes), signature = update.signature, key = key_,
               executable]() mutable -> std::expected<void, Error> {
    // Runs on the blocking pool with its own copies of signature, key and path, so it touches no
    // member of the updater. A failed verification returns before anything is written to the disk.
    auto package = verify_package(std::move(bytes), signature, key);
    if (!package) return std::unexpected(std::move(package.error()));
    return install_package(*package, executable);
  };
  auto installed = co_await platform::blocking(std::move(task));
  co_return installed;
}

}  // namespace quorvel::platform::updater
