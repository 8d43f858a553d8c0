/*
 * Finds where a known Vantle answers now and which token may be sent there. resolve_known_vantle
 * takes a reference to a list entry or an address, has refind_moved_vantle locate the Vantle,
 * saves the result and gets the token last. A Vantle is recognised by its fingerprint and not by
 * its address, so one that moved is followed and a stranger at its old address is not taken for
 * it.
 */
#include "vantle/resolve.hpp"

#include <string_view>

#include <fmt/format.h>

#include "vantle/discover.hpp"

namespace quorvel::vantle {
namespace asio = boost::asio;

namespace {

core::CoreError unknown_vantle() {
  return core::coded_error("vantle_unknown", "This computer does not know that Vantle.");
}

core::CoreError not_paired() {
  return core::coded_error("not_paired", "Pair this Vantle first.");
}

core::CoreError not_answering(std::string_view label, bool old_address_taken) {
  return core::coded_error(
      "vantle_unreachable",
      fmt::format("{} is not answering on this network.{}", label,
                  old_address_taken ? " Something else answers at its old address." : ""));
}

// The token of this computer for a Vantle that answered at `api`'s address, and `api` pinned
// to where the token may go; a keyring token never goes to an address off the local network.
asio::awaitable<std::expected<std::pair<std::string, VantleApi>, core::CoreError>> token_for(
    ContextPtr ctx, std::string fingerprint, VantleApi api, std::string label) {
  // Pinning comes before the token is read, so a refused destination never gets as far as a token.
  // A name that does not resolve is reported as not answering, other refusals as being off this
  // network.
  auto pinned = co_await pin_token_destination(ctx, api);
  if (!pinned && pinned.error() == TokenRefusal::unresolved)
    co_return std::unexpected(not_answering(label, false));
  if (!pinned) {
    co_return std::unexpected(core::coded_error(
        "vantle_unreachable",
        fmt::format("{} answers at {}, which is not on this network, so this computer will not "
                    "send it its pairing token.",
                    label, fmt_host_port(api.address))));
  }
  auto token = co_await vantle_token(ctx, std::move(fingerprint), *pinned);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The read worked but found nothing, which means not paired; a failed read has already returned
  // its own error above.
  if (!*token) co_return std::unexpected(not_paired());
  // The pinned api goes back with the token, so the caller sends it to the place that was checked
  // and not to the api it passed in.
  co_return std::pair{std::move(**token), std::move(*pinned)};
}

std::string label_of(const KnownVantle& entry) {
  return entry.name ? *entry.name : std::string("That Vantle");
}

}  // namespace

VantleApi vantle_api_at(const VantleContext& ctx, VantleAddress address) {
  return VantleApi{.address = std::move(address),
                   .probe_timeout = ctx.probe_timeout,
                   .request_timeout = ctx.request_timeout,
                   .approval_timeout = ctx.approval_timeout,
                   .upload_timeout = ctx.upload_timeout,
                   .client = ctx.client};
}

// Runs for each Vantle that discovery reports and leaves at most one hit in the slot. Other
// Vantles, and those without a fingerprint, are ignored.
void match_found_vantle(const KnownVantle& wanted, MatchSlot& slot, ProbeHit hit,
                        bool allow_loopback) {
  auto fingerprint = identity_fingerprint(hit.info);
  if (!fingerprint || *fingerprint != wanted.fingerprint) return;
  auto local = [allow_loopback](const ProbeHit& h) {
    return check_vantle_address(allow_loopback, fmt_host_port(h.address)).has_value();
  };
  slot.with([&](std::optional<ProbeHit>& kept) {
    // A local hit is not displaced by one from elsewhere. In the other cases the later hit wins: a
    // local one replaces a remote one, and of two alike the second stays.
    if (kept && local(*kept) && !local(hit)) return;
    kept = std::move(hit);
  });
}

core::CoreError not_answering_error(const KnownVantle& entry, bool old_address_taken) {
  return not_answering(label_of(entry), old_address_taken);
}

asio::awaitable<std::expected<ProbeHit, core::CoreError>> refind_moved_vantle(ContextPtr ctx,
                                                                              KnownVantle entry) {
  // Becomes true only when something answers at the old address with another fingerprint or none.
  // Silence there leaves it false, so the error does not speak of a stranger.
  bool old_address_taken = false;
  if (entry.address) {
    // A saved address that cannot be parsed is no failure; the search goes straight on to
    // discovery.
    if (auto address = parse_vantle_address(*entry.address)) {
      auto hit = co_await probe_vantle_info(ctx->client, *address, ctx->probe_timeout,
                                            Transport::remembered);
      if (hit) {
        auto fingerprint = identity_fingerprint(hit->info);
        if (fingerprint && *fingerprint == entry.fingerprint) {
          // Only where a token may go: off the local network the Vantle answers but could not
          // be used, and discovery may find it where it can.
          if (co_await token_destination_allowed(ctx, *address)) co_return std::move(*hit);
        } else {
          old_address_taken = true;
        }
      }
    }
  }

  auto remembered = co_await remembered_addresses(ctx);
  auto options = new_discover_options(std::move(remembered), ctx->sweep, ctx->mdns);
  options.probe_timeout = ctx->probe_timeout;
  // The callback shares ownership of the slot and holds its own copy of the entry, so it does not
  // depend on this coroutine's locals.
  auto slot = std::make_shared<MatchSlot>();
  FoundCallback match = [slot, entry, allow_loopback = ctx->allow_loopback](ProbeHit hit) {
    match_found_vantle(entry, *slot, std::move(hit), allow_loopback);
  };
  co_await run_discovery(ctx->client, std::move(options), std::move(match));
  // Read after discovery has finished, so a better hit that came late has already replaced an
  // earlier one.
  auto found = slot->with([](std::optional<ProbeHit>& kept) { return std::move(kept); });
  if (found) co_return std::move(*found);
  co_return std::unexpected(not_answering_error(entry, old_address_taken));
}

asio::awaitable<std::expected<ResolvedVantle, core::CoreError>> resolve_known_vantle(
    ContextPtr ctx, std::string reference) {
  auto entry = co_await find_known_vantle(ctx->known, reference);
  if (!entry) {
    // A reference that matches no entry may still be an address. If it is not an allowed one
    // either, the Vantle is unknown.
    auto address = check_vantle_address(ctx->allow_loopback, reference);
    if (!address) co_return std::unexpected(unknown_vantle());
    auto probed =
        co_await probe_vantle_info(ctx->client, *address, ctx->probe_timeout, Transport::typed);
    if (!probed) co_return std::unexpected(probe_error(probed.error(), *address));
    auto fingerprint = identity_fingerprint(probed->info);
    if (!fingerprint) co_return std::unexpected(unknown_vantle());
    // The Vantle may be in the list under another address, so it is looked up again by who it is.
    entry = co_await find_known_vantle_by_fingerprint(ctx->known, *fingerprint);
    if (!entry) {
      const std::string label = probed->info.name ? *probed->info.name : "That Vantle";
      // Asked before saving, so a Vantle for which this computer has no token is not added to the
      // list. The token is dropped here and fetched again below, for the address where the Vantle
      // is found then.
      auto token = co_await token_for(ctx, *fingerprint, vantle_api_at(*ctx, *address), label);
      if (!token) co_return std::unexpected(std::move(token.error()));
      auto saved = co_await remember_probed_vantle(ctx->known, *probed, ctx->allow_loopback);
      if (!saved) co_return std::unexpected(known_list_write_error(saved.error()));
      entry = std::move(*saved);
    }
  }

  // Even an address that was just probed goes through this search, so both ways in end with the
  // same checks.
  auto hit = co_await refind_moved_vantle(ctx, *entry);
  if (!hit) co_return std::unexpected(std::move(hit.error()));
  auto refreshed = co_await remember_probed_vantle(ctx->known, *hit, ctx->allow_loopback);
  if (!refreshed) co_return std::unexpected(known_list_write_error(refreshed.error()));

  // The address in `hit` can differ from the saved or typed one, so the pinning is done for this
  // one. The token is bound to the refreshed entry's fingerprint.
  auto token = co_await token_for(ctx, refreshed->fingerprint, vantle_api_at(*ctx, hit->address),
                                  label_of(*refreshed));
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return ResolvedVantle{std::move(*refreshed), std::move(token->first), std::move(*hit),
                           std::move(token->second)};
}

}  // namespace quorvel::vantle
