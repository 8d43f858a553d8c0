// The core's one client of the cloud API and the road every cloud request travels: the address
// built from the base URL, a whole-request time-out, one resend of a GET or PUT whose connection
// broke after it was made, a 2xx answer decoded strictly, any other status read as the cloud's
// error envelope, and every failure turned into one CloudError.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud_error.hpp"
#include "cloud/session_cache.hpp"
#include "json/strict_json.hpp"
#include "net/http_client.hpp"
#include "secret_store.hpp"

namespace quorvel::cloud {

namespace net = platform::net;
using JsonValue = platform::json::Value;

// Every request of the road has this whole-request time-out unless its caller gives another.
inline constexpr std::chrono::seconds kRequestTimeout{30};
// Answers are held whole in memory; none the cloud sends comes near this.
inline constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

struct CloudClientOptions {
  // The cloud API origin: https, a host, an optional port, no path (trailing "/" are dropped).
  std::string origin;
  // The program's version text; the user agent is "Quorvel-Desktop/" followed by it.
  std::string version;
  std::shared_ptr<core::SecretStore> store;
  // Builds with test hooks: an http origin on a loopback host is accepted too.
  bool allow_loopback_http = false;
  // A PEM file of authorities trusted besides the system store (test hooks only).
  std::optional<std::filesystem::path> extra_ca_file;
  // The time-out the road applies when its caller gives none (tests shorten it).
  net::Duration request_timeout = kRequestTimeout;
};

class CloudClient {
 public:
  // Fails with a sentence when the origin is refused or the HTTP client cannot be built.
  static std::expected<std::shared_ptr<CloudClient>, std::string> create(
      CloudClientOptions options);

  CloudClient(std::string base, std::shared_ptr<net::HttpClient> http,
              std::shared_ptr<core::SecretStore> store, net::Duration request_timeout);
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // The origin without a trailing "/".
  const std::string& base() const { return base_; }
  const std::shared_ptr<net::HttpClient>& http() const { return http_; }
  const std::shared_ptr<core::SecretStore>& store() const { return store_; }
  SessionLock& session() { return session_; }
  net::Duration request_timeout() const { return request_timeout_; }

  // The wall clock that token expiries are read against, in milliseconds since the Unix epoch;
  // tests stop it at a chosen time. Set before the client is used.
  std::int64_t now_ms() const { return clock_(); }
  void set_clock(std::function<std::int64_t()> clock) { clock_ = std::move(clock); }

 private:
  std::string base_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<core::SecretStore> store_;
  SessionLock session_;
  net::Duration request_timeout_;
  std::function<std::int64_t()> clock_;
};

// The user agent of the cloud's HTTP client.
std::string cloud_user_agent(std::string_view version);

// The settings of the cloud's HTTP client: connect 20 s, read 60 s, idle connections closed after
// 5 s, redirects followed, environment proxy honoured.
net::ClientSettings cloud_client_settings(std::string user_agent);

// The origin as the client keeps it (every trailing "/" removed), or why it is refused: not
// https (or, with allow_loopback_http, http on a loopback host), no host, user info, a path, a
// query or a fragment.
std::expected<std::string, std::string> cloud_base_of(std::string_view origin,
                                                      bool allow_loopback_http);

// One path segment or query value: ASCII letters, digits, "-", "_" and "~" kept, every other
// byte written as "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// The base, "/", and the path without its leading "/".
std::string join_url(std::string_view base, std::string_view path);

// Adds Authorization "Bearer {}".
void with_bearer(net::Request& request, std::string_view token);

// A request to send, or why it could not be built (then nothing is sent).
using RequestBuild = std::expected<net::Request, std::string>;

// The readings of a transport failure.
bool is_stale_connection(const net::HttpError& error);
CloudError transport_error(const net::HttpError& error);

// The Api failure of a non-2xx answer: the envelope's code and message, or code "error" and
// "Quorvel answered {}: {}" with the status and the body's first 200 characters.
CloudError read_error_envelope(std::uint16_t status, std::string_view body);

// Sends a built request and reads the whole answer.
boost::asio::awaitable<std::expected<net::Response, net::HttpError>> send_request(
    std::shared_ptr<CloudClient> client, net::Request request);

// The answer of a request that lies from 200 to 299, or the CloudError of the failure: the road's
// steps up to decoding. `timeout` replaces any the request carries (none: the client's 30 s).
struct RawAnswer {
  std::uint16_t status = 0;
  std::string body;
};
boost::asio::awaitable<std::expected<RawAnswer, CloudError>> fetch_answer(
    std::shared_ptr<CloudClient> client, RequestBuild request,
    std::optional<net::Duration> timeout = std::nullopt);

// Reads a record from the text of a 2xx answer (an empty body reads as "null").
template <class T>
using Decoder = platform::json::Result<T> (*)(std::string_view text);

// One cloud request answered as a record of type T.
template <class T>
boost::asio::awaitable<std::expected<T, CloudError>> fetch_json(
    std::shared_ptr<CloudClient> client, RequestBuild request, Decoder<T> decode,
    std::optional<net::Duration> timeout = std::nullopt) {
  auto answer = co_await fetch_answer(std::move(client), std::move(request), timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = decode(answer->body.empty() ? std::string_view("null") : answer->body);
  if (!record) co_return std::unexpected(CloudError::unexpected(answer->status, record.error()));
  co_return std::move(*record);
}

// Any JSON value; read with the same strict rules (a key twice in one object is refused).
platform::json::Result<JsonValue> decode_json_value(std::string_view text);

// The form offered to the other subsystems (also known as send_cloud_request).
boost::asio::awaitable<std::expected<JsonValue, CloudError>> fetch_json_value(
    std::shared_ptr<CloudClient> client, RequestBuild request,
    std::optional<net::Duration> timeout = std::nullopt);

// The same operation under the name the command surface, push registration and the agent use.
inline boost::asio::awaitable<std::expected<JsonValue, CloudError>> send_cloud_request(
    std::shared_ptr<CloudClient> client, RequestBuild request,
    std::optional<net::Duration> timeout = std::nullopt) {
  return fetch_json_value(std::move(client), std::move(request), timeout);
}

}  // namespace quorvel::cloud
