/*
 * Asks one address for its info and keeps a failed request apart from an answer that does not
 * describe a Vantle.
 */
#include "vantle/info.hpp"

namespace quorvel::vantle {

boost::asio::awaitable<std::expected<ProbeHit, ProbeFailure>> probe_vantle_info(
    std::shared_ptr<VantleClient> client, VantleAddress address, Duration timeout,
    Transport transport) {
  VantleApi api{.address = address, .probe_timeout = timeout, .client = std::move(client)};
  auto body = co_await send_vantle_request(new_vantle_request("GET", api, "vantle/info"),
                                           api.probe_timeout);
  if (!body) co_return std::unexpected(ProbeFailure(std::move(body.error())));
  VantleInfo info = parse_vantle_info(*body);
  // Another server may answer at this address too, so a successful request alone proves nothing.
  if (!is_vantle_info(info)) co_return std::unexpected(ProbeFailure(NotAVantle{}));
  co_return ProbeHit{std::move(info), std::move(address), transport};
}

}  // namespace quorvel::vantle
