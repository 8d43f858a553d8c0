/*
 * Matches the apps on one Vantle with the account's library by normalised package, sends the
 * matches to the cloud and stores the id that comes back. read_vantle_apps drives the steps in a
 * fixed order and stops at the first failure: session, Vantle, app list, library, cloud, known
 * list. The other functions do no waiting and prepare what is sent: shortened texts, matched games
 * and the request body.
 */
#include "link/sync.hpp"

#include <unordered_map>

#include "cloud/cloud_error.hpp"
#include "cloud/session.hpp"
#include "text.hpp"
#include "text/utf8.hpp"
#include "vantle/error.hpp"
#include "vantle/known.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::link {

namespace {

constexpr std::size_t kNameChars = 120;
constexpr std::size_t kModelChars = 80;
constexpr std::size_t kOsChars = 40;
constexpr std::size_t kVersionNameChars = 120;

// A reported text with something left after trimming, cut to `count` characters.
std::optional<std::string> present_cut(const std::optional<std::string>& text, std::size_t count) {
  // Text that is absent or only whitespace stays unset instead of becoming an empty string.
  if (!text || platform::text::trim_space(*text).empty()) return std::nullopt;
  return cut_chars(*text, count);
}

}  // namespace

std::string cut_chars(std::string_view text, std::size_t count) {
  // The second trim removes a space the cut can leave at the end: "ab cd" cut to 3 is "ab ", which
  // becomes "ab".
  return std::string(platform::text::trim_space(
      platform::text::first_chars(platform::text::trim_space(text), count)));
}

std::string normalise_package(std::string_view package) {
  return core::lower_case(platform::text::trim_space(package));
}

std::vector<cloud::SyncedApp> match_apps_with_library(const std::vector<vantle::VantleApp>& apps,
                                                      const cloud::Library& library) {
  // The map points into `apps`, so it must not outlive that vector. Keys are normalised here and
  // at the lookup, so " Com.Foo " and "com.foo" meet.
  std::unordered_map<std::string, const vantle::VantleApp*> by_package;
  for (const auto& app : apps) {
    const auto key = vantle::app_package_key(app);
    if (!key) continue;
    by_package.try_emplace(normalise_package(*key), &app);  // the first app with a key wins
  }
  std::vector<cloud::SyncedApp> out;
  for (const cloud::LibraryApp* game : cloud::index_library_apps(library)) {
    const auto hit = by_package.find(normalise_package(game->packageName));
    if (hit == by_package.end()) continue;
    const vantle::VantleApp& app = *hit->second;
    std::optional<std::string> version_name;
    // A version name that is blank after trimming is left out; the game is still listed with its
    // version code.
    if (app.versionName) {
      auto cut = cut_chars(*app.versionName, kVersionNameChars);
      if (!cut.empty()) version_name = std::move(cut);
    }
    out.push_back(cloud::SyncedApp{game->id, app.versionCode, std::move(version_name)});
  }
  return out;
}

cloud::VantleSyncBody vantle_sync_body(const vantle::VantleInfo& info,
                                       std::vector<cloud::SyncedApp> apps) {
  cloud::VantleSyncBody body;
  // The name always ends up with text: a blank name with model "X1" gives "X1", and the fixed word
  // is used when both are blank. A model standing in for the name is cut at the name's limit of
  // 120, not at its own 80.
  if (info.name && !platform::text::trim_space(*info.name).empty()) {
    body.name = cut_chars(*info.name, kNameChars);
  } else if (info.model && !platform::text::trim_space(*info.model).empty()) {
    body.name = cut_chars(*info.model, kNameChars);
  } else {
    body.name = "Vantle";
  }
  body.model = present_cut(info.model, kModelChars);
  body.os = present_cut(info.os, kOsChars);
  // Untrimmed and uncut, so the hash follows exactly what the Vantle reports.
  const std::optional<std::string> parts[] = {info.model, info.name, info.os};
  body.vantleInfoHash = vantle::fingerprint_of_parts(parts);
  body.apps = std::move(apps);
  return body;
}

boost::asio::awaitable<std::expected<VantleSyncResult, core::CoreError>> read_vantle_apps(
    CoreLinkPtr core, std::string reference) {
  auto user = co_await cloud::session_user_id(core->cloud);
  if (!user) co_return std::unexpected(cloud::error_code_of(user.error()));
  // A session without a user ends the sync before the Vantle is contacted.
  if (!*user) co_return std::unexpected(cloud::error_code_of(cloud::CloudError::signed_out()));

  auto resolved = co_await vantle::resolve_known_vantle(core->vantle, std::move(reference));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  auto list = co_await vantle::list_vantle_apps(resolved->api, resolved->token);
  if (!list) co_return std::unexpected(vantle::vantle_error_code(list.error()));
  // Taken before the library and cloud requests, so their delay does not shift the time reported
  // for the list.
  const std::int64_t read_at = cloud::unix_now_ms();
  // An answer can arrive and still be unreadable; stopping here keeps it from being synced as a
  // list of apps, and its HTTP status goes into the error.
  if (!list->readable) {
    core::CoreError refused = core::coded_error(
        "vantle_refused", "The Vantle answered its app list with something this app cannot read.");
    refused.httpStatus = list->status;
    co_return std::unexpected(std::move(refused));
  }

  auto library = co_await cloud::request_library(core->cloud, cloud::library_path());
  if (!library) co_return std::unexpected(cloud::error_code_of(library.error()));

  auto apps = match_apps_with_library(list->apps, *library);
  // `apps` is copied into the body because the result returns it as well.
  const auto body = vantle_sync_body(resolved->hit.info, apps);
  // The caller's reference may be an address or a cloud id, so the resolved fingerprint is what
  // keys the cloud path and the known entry.
  const std::string fingerprint = resolved->known.fingerprint;
  auto answer = co_await cloud::authorised_call<cloud::VantleSyncResponse>(
      core->cloud, "PUT", cloud::vantle_sync_path(fingerprint), cloud::vantle_sync_json(body),
      &cloud::decode_vantle_sync_response, platform::net::Duration(cloud::kRequestTimeout));
  if (!answer) co_return std::unexpected(cloud::error_code_of(answer.error()));

  // Copied out because `answer` is moved into the result; the closure holds its own copy too.
  const std::string vantle_id = answer->vantle.id;
  vantle::KnownChange change = [vantle_id](vantle::KnownVantle& entry) {
    entry.vantleId = vantle_id;
  };
  auto written =
      co_await vantle::update_known_vantle(core->vantle->known, fingerprint, std::move(change));
  // The cloud has already accepted the sync at this point, so a failure here concerns only the
  // local record, and calling again sends the PUT again.
  if (!written) co_return std::unexpected(vantle::known_list_write_error(written.error()));

  co_return VantleSyncResult{std::move(*answer), vantle_id, std::move(apps), read_at};
}

}  // namespace quorvel::link
