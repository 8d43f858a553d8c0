/*
 * Saves a fresh probe to the known list, then syncs, then reads the entry back. A failed save or a
 * missing entry fails the call, while a failed sync is only carried in the result.
 */
#include "link/pairing.hpp"

#include "link/sync.hpp"

namespace quorvel::link {

boost::asio::awaitable<std::expected<RememberedVantle, core::CoreError>> remember_vantle(
    CoreLinkPtr core, std::string fingerprint, vantle::ProbeHit hit) {
  vantle::KnownChange refresh = [hit](vantle::KnownVantle& entry) {
    vantle::refresh_known_vantle(entry, hit);
  };
  auto recorded =
      co_await vantle::update_known_vantle(core->vantle->known, fingerprint, std::move(refresh));
  if (!recorded) co_return std::unexpected(vantle::known_list_write_error(recorded.error()));

  std::optional<core::CoreError> sync_error;
  auto synced = co_await read_vantle_apps(core, fingerprint);
  if (!synced) sync_error = std::move(synced.error());

  // Read after the sync, which writes the cloud's id into this entry; a copy taken earlier could
  // lack it.
  auto entry = co_await vantle::find_known_vantle_by_fingerprint(core->vantle->known, fingerprint);
  if (!entry) {
    co_return std::unexpected(
        core::coded_error("vantle_unknown", "This computer does not know that Vantle."));
  }
  co_return RememberedVantle{vantle::known_vantle_view(std::move(*entry), true, true),
                             std::move(sync_error)};
}

}  // namespace quorvel::link
