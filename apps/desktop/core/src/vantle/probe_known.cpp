#include "vantle/probe_known.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/runtime/async.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::vantle {
namespace asio = boost::asio;

namespace {

struct Pending {
  std::vector<KnownVantleView> views;
  std::atomic<std::size_t> left{0};
  platform::WakeUp done;
};

asio::awaitable<void> probe_into(ContextPtr ctx, KnownVantle entry, ProbeMode mode,
                                 std::shared_ptr<Pending> pending, std::size_t at) {
  pending->views[at] = co_await probe_known_vantle(ctx, std::move(entry), mode);
}

}  // namespace

asio::awaitable<KnownVantleView> probe_known_vantle(ContextPtr ctx, KnownVantle entry,
                                                    ProbeMode mode) {
  auto stored = co_await read_vantle_token(ctx, entry.fingerprint);
  const bool held = stored && *stored;
  if (mode == ProbeMode::quick) co_return known_vantle_view(std::move(entry), held, false);

  auto hit = co_await refind_moved_vantle(ctx, entry);
  if (!hit) co_return known_vantle_view(std::move(entry), held, false);

  KnownVantle current = entry;
  if (auto saved = co_await remember_probed_vantle(ctx->known, *hit, ctx->allow_loopback))
    current = std::move(*saved);

  bool paired = false;
  auto api = vantle_api_at(*ctx, hit->address);
  auto token = co_await vantle_token(ctx, entry.fingerprint, api);
  if (token && *token)
    paired = co_await check_token_with_apps(ctx, api, **token) != TokenCheck::Rejected;
  co_return known_vantle_view(std::move(current), paired, true);
}

asio::awaitable<std::vector<KnownVantleView>> probe_known_vantles(ContextPtr ctx, ProbeMode mode) {
  auto entries = co_await read_known_vantles(ctx->known);
  if (entries.empty()) co_return std::vector<KnownVantleView>{};

  auto pending = std::make_shared<Pending>();
  // An entry whose probe ended early still has its view, as stored.
  for (const auto& entry : entries)
    pending->views.push_back(known_vantle_view(entry, false, false));
  pending->left = entries.size();
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    asio::co_spawn(strand, probe_into(ctx, entries[i], mode, pending, i),
                   [pending](std::exception_ptr) {
                     if (pending->left.fetch_sub(1) == 1) pending->done.notify();
                   });
  }
  while (pending->left.load() > 0) co_await pending->done.wait();
  co_return std::move(pending->views);
}

}  // namespace quorvel::vantle
