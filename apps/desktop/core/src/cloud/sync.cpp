/*
 * Runs one sync of a Vantle with the cloud. read_vantle_apps checks for a signed-in user, resolves
 * the Vantle, lists its apps, requests the library, sends the matched games in a PUT and stores
 * the id from the answer in the known-Vantles list. The functions above it do the matching,
 * trimming and JSON in both directions without any request of their own. Each step waits for the
 * one before and a failure ends the run, so nothing is sent unless both lists were read.
 */
#include "cloud/sync.hpp"
#include "cloud/record_read.hpp"

#include <unordered_map>

#include "cloud/cloud_error.hpp"
#include "cloud/session.hpp"
#include "text.hpp"
#include "text/utf8.hpp"
#include "vantle/error.hpp"
#include "vantle/known.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::cloud {

namespace json = platform::json;

namespace {

constexpr std::size_t kNameChars = 120;
constexpr std::size_t kModelChars = 80;
constexpr std::size_t kOsChars = 40;
constexpr std::size_t kVersionNameChars = 120;

// A reported text with something left after trimming, cut to `count` characters.
std::optional<std::string> present_cut(const std::optional<std::string>& text, std::size_t count) {
  // Blank text counts as absent, so the body holds either no value or one with visible content.
  if (!text || platform::text::trim_space(*text).empty()) return std::nullopt;
  return cut_chars(*text, count);
}

json::Result<Vantle> read_vantle(const json::StrictObject& o) {
  READ_OR_FAIL(id, o.required_string("id"));
  READ_OR_FAIL(name, o.required_string("name"));
  READ_OR_FAIL(fingerprint, o.required_string("fingerprint"));
  READ_OR_FAIL(model, o.optional_string("model"));
  READ_OR_FAIL(os, o.optional_string("os"));
  READ_OR_FAIL(reach_array, o.array_or_empty("reach"));
  // Elements are copied without any check of their shape, so an unfamiliar kind of entry in
  // "reach" does not fail the whole record.
  READ_OR_FAIL(reach,
               reach_array.map([](const JsonValue& v) -> json::Result<JsonValue> { return v; }));
  READ_OR_FAIL(auto_update, o.bool_or("autoUpdate", false));
  READ_OR_FAIL(last_synced, o.optional_i64("lastSyncedAt"));
  // A missing "createdAt" leaves 0, but one that is present must pass read_i64. The macro's local
  // lives only inside the if, hence the copy to `created`.
  std::int64_t created = 0;
  if (const JsonValue* member = o.find("createdAt")) {
    READ_OR_FAIL(value, json::read_i64(*member, "createdAt"));
    created = value;
  }
  // The values are matched to the struct by position. Neighbours such as model and os share a
  // type, so a swap here or in the struct would still compile.
  return Vantle{std::move(id),    std::move(name), std::move(fingerprint),
                std::move(model), std::move(os),   std::move(reach),
                auto_update,      last_synced,     created};
}

json::Result<VantleUpdateDue> read_due(const json::StrictObject& o) {
  READ_OR_FAIL(app_id, o.required_string("appId"));
  READ_OR_FAIL(build_id, o.required_string("buildId"));
  READ_OR_FAIL(version_name, o.required_string("versionName"));
  READ_OR_FAIL(version_code, o.required_i64("versionCode"));
  READ_OR_FAIL(channel, o.required_string("channelSlug"));
  return VantleUpdateDue{std::move(app_id), std::move(build_id), std::move(version_name),
                         version_code, std::move(channel)};
}

// The "vantle" object is required, while a missing "due" gives an empty list, meaning no updates.
json::Result<VantleSyncResponse> read_response(const json::StrictObject& o) {
  READ_OR_FAIL(vantle_object, o.required_object("vantle"));
  READ_OR_FAIL(vantle, read_vantle(vantle_object));
  READ_OR_FAIL(due_array, o.array_or_empty("due"));
  READ_OR_FAIL(due, due_array.map_objects(read_due));
  return VantleSyncResponse{std::move(vantle), std::move(due)};
}

}  // namespace

// The second trim is needed because the cut can land just after a space: " abc def" with count 4
// becomes "abc def", then "abc ", then "abc". The result can therefore be shorter than `count`,
// and blank input gives an empty string.
std::string cut_chars(std::string_view text, std::size_t count) {
  return std::string(platform::text::trim_space(
      platform::text::first_chars(platform::text::trim_space(text), count)));
}

// Both sides of the library match pass through here, so " Com.Example.Game" on one side meets
// "com.example.game" on the other.
std::string normalise_package(std::string_view package) {
  return core::lower_case(platform::text::trim_space(package));
}

std::vector<SyncedApp> match_apps_with_library(const std::vector<vantle::VantleApp>& apps,
                                               const Library& library) {
  // The map points into `apps` rather than copying it, so that vector must not change while the
  // map is in use.
  std::unordered_map<std::string, const vantle::VantleApp*> by_package;
  for (const auto& app : apps) {
    const auto key = vantle::app_package_key(app);
    if (!key) continue;
    by_package.try_emplace(normalise_package(*key), &app);  // the first app with a key wins
  }
  std::vector<SyncedApp> out;
  for (const LibraryApp* game : index_library_apps(library)) {
    const auto hit = by_package.find(normalise_package(game->packageName));
    if (hit == by_package.end()) continue;
    const vantle::VantleApp& app = *hit->second;
    std::optional<std::string> version_name;
    if (app.versionName) {
      // A version name that is blank after the cut stays absent; the game is still reported with
      // its version code.
      auto cut = cut_chars(*app.versionName, kVersionNameChars);
      if (!cut.empty()) version_name = std::move(cut);
    }
    out.push_back(SyncedApp{game->id, app.versionCode, std::move(version_name)});
  }
  return out;
}

// The name falls back from the reported name to the model, then to a fixed word, so it is not left
// empty. The limits differ: with a blank name and a 100-character model, `name` keeps all 100
// characters while `model` is cut to 80.
VantleSyncBody vantle_sync_body(const vantle::VantleInfo& info, std::vector<SyncedApp> apps) {
  VantleSyncBody body;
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
  // The parts go in as model, name, os, which is not the order of the body's fields. Keep that
  // order, since a change could alter the hash of an unchanged Vantle.
  body.vantleInfoHash = vantle::fingerprint_of_parts(parts);
  body.apps = std::move(apps);
  return body;
}

JsonValue vantle_app_json(const SyncedApp& app) {
  JsonValue out = JsonValue::object();
  out["appId"] = app.appId;
  // An unknown version code is written as an explicit null, so the key is present in each entry.
  out["versionCode"] = app.versionCode ? JsonValue(*app.versionCode) : JsonValue(nullptr);
  out["versionName"] = optional_text(app.versionName);
  return out;
}

JsonValue vantle_sync_json(const VantleSyncBody& body) {
  JsonValue out = JsonValue::object();
  out["name"] = body.name;
  out["model"] = optional_text(body.model);
  out["os"] = optional_text(body.os);
  out["vantleInfoHash"] = optional_text(body.vantleInfoHash);
  JsonValue apps = JsonValue::array();
  for (const auto& app : body.apps) apps.push_back(vantle_app_json(app));
  out["apps"] = std::move(apps);
  return out;
}

// Fails at the first of three stages: text that is not strict JSON, a top level that is not an
// object, or a member that read_response refuses.
json::Result<VantleSyncResponse> decode_vantle_sync_response(std::string_view text) {
  READ_OR_FAIL(doc, json::parse_strict(text));
  READ_OR_FAIL(object, json::StrictObject::from(doc));
  return read_response(object);
}

std::string vantle_sync_path(std::string_view fingerprint) {
  return "v1/desktop/vantles/" + percent_encode(fingerprint);
}

boost::asio::awaitable<std::expected<VantleSyncResult, core::CoreError>> read_vantle_apps(
    CoreLinkPtr core, std::string reference) {
  // The result has two layers: an error when the session could not be read, and an empty value
  // when nobody is signed in. Checking here means a signed-out user causes no request to the
  // Vantle.
  auto user = co_await session_user_id(core->cloud);
  if (!user) co_return std::unexpected(error_code_of(user.error()));
  if (!*user) co_return std::unexpected(error_code_of(CloudError::signed_out()));

  auto resolved = co_await vantle::resolve_known_vantle(core->vantle, std::move(reference));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));

  auto list = co_await vantle::list_vantle_apps(resolved->api, resolved->token);
  if (!list) co_return std::unexpected(vantle::vantle_error_code(list.error()));
  // Taken before the cloud requests, so their duration does not shift the time reported for the
  // app list.
  const std::int64_t read_at = unix_now_ms();
  // The call itself succeeded but its content was not understood. Going on would risk reporting an
  // unreadable list as a Vantle without games.
  if (!list->readable) {
    core::CoreError refused = core::coded_error(
        "vantle_refused", "The Vantle answered its app list with something this app cannot read.");
    refused.httpStatus = list->status;
    co_return std::unexpected(std::move(refused));
  }

  auto library = co_await request_library(core->cloud, library_path());
  if (!library) co_return std::unexpected(error_code_of(library.error()));

  auto apps = match_apps_with_library(list->apps, *library);
  // `apps` is copied into the body, not moved, because the result returns the same list at the
  // end.
  const auto body = vantle_sync_body(resolved->hit.info, apps);
  const std::string fingerprint = resolved->known.fingerprint;
  auto answer = co_await authorised_call<VantleSyncResponse>(
      core->cloud, "PUT", vantle_sync_path(fingerprint), vantle_sync_json(body),
      &decode_vantle_sync_response, net::Duration(kRequestTimeout));
  if (!answer) co_return std::unexpected(error_code_of(answer.error()));

  // Copied out because `answer` is moved into the result below; the lambda holds its own copy too.
  const std::string vantle_id = answer->vantle.id;
  vantle::KnownChange change = [vantle_id](vantle::KnownVantle& entry) {
    entry.vantleId = vantle_id;
  };
  auto written =
      co_await vantle::update_known_vantle(core->vantle->known, fingerprint, std::move(change));
  // The cloud has already accepted the sync at this point, so this error means only that the local
  // entry was not updated.
  if (!written) co_return std::unexpected(vantle::known_list_write_error(written.error()));

  co_return VantleSyncResult{std::move(*answer), vantle_id, std::move(apps), read_at};
}

}  // namespace quorvel::cloud
