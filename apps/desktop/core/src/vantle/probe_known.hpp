// Known-list probing: one view per entry of "vantles.json", in file order. Quick mode touches no
// network and writes nothing; full mode finds every Vantle, follows moved ones, records where
// each answered and checks its token.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vantle/core_context.hpp"
#include "vantle/known.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::vantle {

enum class ProbeMode { quick, full };

boost::asio::awaitable<std::vector<KnownVantleView>> probe_known_vantles(ContextPtr ctx,
                                                                         ProbeMode mode);

boost::asio::awaitable<KnownVantleView> probe_known_vantle(ContextPtr ctx, KnownVantle entry,
                                                           ProbeMode mode);

}  // namespace quorvel::vantle
