/*
 * Builds HTTP requests for one device, sends them and turns each outcome into either an answer or
 * a VantleError. A request is made from the operation's address and client, may be given a token,
 * and is then consumed by sending. Both send functions share one path; the plain one just drops
 * the status.
 */
#include "vantle/api.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvel::vantle {
namespace net = platform::net;
namespace {

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace

net::ClientSettings vantle_client_settings() {
  // Takes the defaults as they stand, so a change to the defaults of ClientSettings reaches this
  // client too.
  return net::ClientSettings{};
}

std::shared_ptr<VantleClient> new_vantle_client() {
  auto client = VantleClient::create(vantle_client_settings());
  if (!client) {
    std::fputs("a client with no TLS configuration of its own cannot fail to build\n", stderr);
    std::abort();
  }
  return std::move(*client);
}

VantleRequest new_vantle_request(std::string method, const VantleApi& api, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  VantleRequest request{
      api.client, net::Request(std::move(method),
                               fmt::format("http://{}/{}", fmt_host_port(api.address), path))};
  request.http.connect_to = api.endpoints;
  return request;
}

VantleRequest with_vantle_token(VantleRequest request, std::string_view token) {
  request.http.headers.set("Authorization", fmt::format("Bearer {}", token));
  return request;
}

VantleError vantle_error_from_http(const net::HttpError& error) {
  // Time-outs are tested first, so one that strikes while connecting is reported as a timeout, not
  // as unreachable.
  if (error.is_timeout()) return VantleError::timeout();
  if (error.phase == net::HttpPhase::connect) return VantleError::unreachable(error.text);
  return VantleError::broken(error.text);
}

boost::asio::awaitable<std::expected<std::string, VantleError>> send_vantle_request(
    VantleRequest request, Duration timeout, std::size_t max_answer) {
  auto answer = co_await send_vantle_request_answer(std::move(request), timeout, max_answer);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->body);
}

boost::asio::awaitable<std::expected<VantleAnswer, VantleError>> send_vantle_request_answer(
    VantleRequest request, Duration timeout, std::size_t max_answer) {
  request.http.timeout = timeout;
  // With the app list's 8 MiB limit, max_body stays at 1 MiB and the sink below applies the larger
  // cap.
  request.http.max_body = std::min(max_answer, kMaxVantleBody);
  // A success may be longer than a refusal: collect it through a sink with its own cap, so
  // that neither can grow without bound.
  auto success_body = std::make_shared<std::string>();
  if (max_answer > kMaxVantleBody) {
    request.http.sink = [success_body,
                         max_answer](std::string_view piece) -> boost::asio::awaitable<bool> {
      // Tested before the append, so the string never passes max_answer; a piece that fills it
      // exactly is still taken.
      if (success_body->size() + piece.size() > max_answer) co_return false;
      success_body->append(piece);
      co_return true;
    };
  }
  auto answer = co_await request.client->send(std::move(request.http));
  if (!answer) co_return std::unexpected(vantle_error_from_http(answer.error()));
  // The status comes before the completeness test, so a refusal with a cut body is still reported
  // as a refusal.
  if (!is_success(answer->status))
    co_return std::unexpected(VantleError::refused(answer->status, answer->body));
  if (max_answer > kMaxVantleBody) {
    if (!answer->body_complete)
      co_return std::unexpected(VantleError::broken("the answer's body is larger than allowed"));
    co_return VantleAnswer{answer->status, std::move(*success_body)};
  }
  co_return VantleAnswer{answer->status, std::move(answer->body)};
}

}  // namespace quorvel::vantle
