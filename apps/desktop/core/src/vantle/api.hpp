// The one road by which a request reaches a Vantle: the shared client, one Vantle's address
// with its time-outs, the form of a request, and sending it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/http_client.hpp"
#include "vantle/address.hpp"
#include "vantle/error.hpp"

namespace quorvel::vantle {

using Duration = std::chrono::steady_clock::duration;
using VantleClient = platform::net::HttpClient;

inline constexpr Duration kProbeTimeout = std::chrono::seconds(4);
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);
inline constexpr Duration kApprovalTimeout = std::chrono::seconds(180);
inline constexpr Duration kUploadTimeout = std::chrono::seconds(1800);

// Largest answer body read from a Vantle: info, pairing answers and refusals.
inline constexpr std::size_t kMaxVantleBody = 1024 * 1024;
// Largest app list.
inline constexpr std::size_t kMaxAppListBody = 8 * 1024 * 1024;

// How to talk to one Vantle for one operation; built per operation, never stored.
struct VantleApi {
  VantleAddress address;
  Duration probe_timeout = kProbeTimeout;
  Duration request_timeout = kRequestTimeout;
  Duration approval_timeout = kApprovalTimeout;
  Duration upload_timeout = kUploadTimeout;
  std::shared_ptr<VantleClient> client;
  // When not empty, the only endpoints requests and the log socket connect to: the checked
  // answers of the one look-up of a name, so that a second answer cannot lead elsewhere.
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// A request to one Vantle, on the client that will send it.
struct VantleRequest {
  std::shared_ptr<VantleClient> client;
  platform::net::Request http;
};

// The settings of the client that talks to Vantles: no proxy, no redirects, no kept connection,
// no user agent, no client-wide time-out (each request brings its own).
platform::net::ClientSettings vantle_client_settings();

// The one client for every Vantle, with those settings. Ends the program if it cannot be built
// (it has no TLS setting that could fail).
std::shared_ptr<VantleClient> new_vantle_client();

// A request to "http://{address}/{path}" (the path's leading "/" removed), without a token.
VantleRequest new_vantle_request(std::string method, const VantleApi& api, std::string_view path);

// Adds "Authorization: Bearer {token}".
VantleRequest with_vantle_token(VantleRequest request, std::string_view token);

// Sends the request under `timeout` (the whole exchange). A 2xx answer gives its body (at most
// `max_answer` bytes; more is a broken answer); any other status is a refusal read from a body
// of at most kMaxVantleBody bytes.
boost::asio::awaitable<std::expected<std::string, VantleError>> send_vantle_request(
    VantleRequest request, Duration timeout, std::size_t max_answer = kMaxVantleBody);

// A 2xx answer with its status, for callers that report it.
struct VantleAnswer {
  std::uint16_t status = 200;
  std::string body;
};

// As send_vantle_request, keeping the success's status.
boost::asio::awaitable<std::expected<VantleAnswer, VantleError>> send_vantle_request_answer(
    VantleRequest request, Duration timeout, std::size_t max_answer = kMaxVantleBody);

// The VantleError of a failure of the HTTP client.
VantleError vantle_error_from_http(const platform::net::HttpError& error);

}  // namespace quorvel::vantle
