/*
 * Probes the known Vantles side by side and returns their views in the order of the list. Each
 * task fills its own place in a shared vector, so the order of the answers does not matter. A full
 * probe goes on from the stored token to finding the Vantle, saving where it answered and testing
 * the token there.
 */
#include "vantle/probe_known.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/task_group.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::vantle {
namespace asio = boost::asio;

namespace {

using Views = std::vector<KnownVantleView>;

asio::awaitable<void> probe_into(ContextPtr ctx, KnownVantle entry, ProbeMode mode,
                                 std::shared_ptr<Views> views, std::size_t at) {
  (*views)[at] = co_await probe_known_vantle(ctx, std::move(entry), mode);
}

}  // namespace

asio::awaitable<KnownVantleView> probe_known_vantle(ContextPtr ctx, KnownVantle entry,
                                                    ProbeMode mode) {
  auto stored = co_await read_vantle_token(ctx, entry.fingerprint);
  // A failed read counts as no token. Quick mode and a Vantle that is not found report this
  // untested value as paired.
  const bool held = stored && *stored;
  if (mode == ProbeMode::quick) co_return known_vantle_view(std::move(entry), held, false);

  auto hit = co_await refind_moved_vantle(ctx, entry);
  if (!hit) co_return known_vantle_view(std::move(entry), held, false);

  // If saving fails, the view shows the entry as it was, still marked as answering.
  KnownVantle current = entry;
  if (auto saved = co_await remember_probed_vantle(ctx->known, *hit, ctx->allow_loopback))
    current = std::move(*saved);

  bool paired = false;
  auto api = vantle_api_at(*ctx, hit->address);
  auto token = co_await vantle_token(ctx, entry.fingerprint, api);
  // Only a plain rejection counts as unpaired; a check with another outcome leaves the Vantle
  // paired.
  if (token && *token)
    paired = co_await check_token_with_apps(ctx, api, **token) != TokenCheck::Rejected;
  co_return known_vantle_view(std::move(current), paired, true);
}

asio::awaitable<std::vector<KnownVantleView>> probe_known_vantles(ContextPtr ctx, ProbeMode mode) {
  auto entries = co_await read_known_vantles(ctx->known);
  if (entries.empty()) co_return std::vector<KnownVantleView>{};

  auto views = std::make_shared<Views>();
  // An entry whose probe ended early still has its view, as stored.
  for (const auto& entry : entries) views->push_back(known_vantle_view(entry, false, false));
  auto group = std::make_shared<platform::TaskGroup>();
  // The tasks share one strand, so no two write to the views at the same moment.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < entries.size(); ++i)
    group->start(strand, probe_into(ctx, entries[i], mode, views, i));
  // The views may be moved out only once no task can still write to them.
  co_await group->wait();
  co_return std::move(*views);
}

}  // namespace quorvel::vantle
