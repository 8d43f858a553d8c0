/*
 * Creates a cloud install job for a Vantle, trying the cloud id kept in the known list first and
 * syncing only when that id is absent or answered with 404. A known entry and a stored pairing
 * token are both required before the cloud is asked.
 */
#include "link/jobs.hpp"

#include "cloud/cloud_error.hpp"
#include "link/sync.hpp"
#include "vantle/known.hpp"
#include "vantle/tokens.hpp"

namespace quorvel::link {

boost::asio::awaitable<std::expected<cloud::VantleJob, core::CoreError>> create_install_job(
    CoreLinkPtr core, std::string reference, std::string app_id,
    std::optional<std::string> build_id, cloud::JobSource source) {
  auto entry = co_await vantle::find_known_vantle(core->vantle->known, std::move(reference));
  if (!entry) {
    co_return std::unexpected(
        core::coded_error("vantle_unknown", "This computer does not know that Vantle."));
  }
  auto token = co_await vantle::read_vantle_token(core->vantle, entry->fingerprint);
  if (!token) co_return std::unexpected(vantle::store_error_to_core(token.error()));
  // The store was read without failure here but holds no token, which is a different error from a
  // failed read.
  if (!*token)
    co_return std::unexpected(core::coded_error("not_paired", "Pair this Vantle first."));

  if (entry->vantleId) {
    // app_id and build_id are copied because a 404 leads to the second call below, which moves
    // them.
    auto job =
        co_await cloud::create_cloud_job(core->cloud, *entry->vantleId, app_id, build_id, source);
    if (job) co_return std::move(*job);
    // The cloud no longer knows the kept id: sync to learn the current one, then try once more.
    if (!job.error().is_status(404)) co_return std::unexpected(cloud::error_code_of(job.error()));
  }
  auto synced = co_await read_vantle_apps(core, entry->fingerprint);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  // Uses the id the sync returned, as `entry` was read before it; a second 404 is returned as an
  // error.
  auto job = co_await cloud::create_cloud_job(core->cloud, synced->vantleId, std::move(app_id),
                                              std::move(build_id), source);
  if (!job) co_return std::unexpected(cloud::error_code_of(job.error()));
  co_return std::move(*job);
}

}  // namespace quorvel::link
