// Resolving a Vantle for an operation: from a fingerprint, a cloud id or a typed address to the
// refreshed known entry, a fresh probe answer, an api aimed where the Vantle answers now, and
// this computer's pairing token for it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core_error.hpp"
#include "runtime/guarded.hpp"
#include "vantle/api.hpp"
#include "vantle/core_context.hpp"
#include "vantle/info.hpp"
#include "vantle/known.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::vantle {

struct ResolvedVantle {
  KnownVantle known;
  std::string token;
  ProbeHit hit;
  VantleApi api;
};

VantleApi vantle_api_at(const VantleContext& ctx, VantleAddress address);

using MatchSlot = platform::Guarded<std::optional<ProbeHit>>;

// Keeps the hit when its fingerprint is the wanted entry's; the last match wins, except that an
// address on the local network (loopback only with `allow_loopback`) is never given up for one
// off it.
void match_found_vantle(const KnownVantle& wanted, MatchSlot& slot, ProbeHit hit,
                        bool allow_loopback = false);

// "{name} is not answering on this network." with " Something else answers at its old
// address." when another Vantle answered there.
core::CoreError not_answering_error(const KnownVantle& entry, bool old_address_taken);

// The Vantle at its stored address when a token may go there (token_destination_allowed), else
// wherever a whole discovery run finds it.
boost::asio::awaitable<std::expected<ProbeHit, core::CoreError>> refind_moved_vantle(
    ContextPtr ctx, KnownVantle entry);

boost::asio::awaitable<std::expected<ResolvedVantle, core::CoreError>> resolve_known_vantle(
    ContextPtr ctx, std::string reference);

}  // namespace quorvel::vantle
