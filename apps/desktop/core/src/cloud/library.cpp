/*
 * Fetches the library and decodes it from the top down: library, teams, apps, channels, builds.
 * Each level's read function passes the next one to map_objects, or calls it for a single nested
 * object, so a failure deep inside fails the whole library. The lookups at the end work on the
 * decoded tree and return pointers into it, so the Library must outlive them.
 */
#include "cloud/library.hpp"
#include "cloud/record_read.hpp"

#include <unordered_set>

#include "cloud/client.hpp"
#include "cloud/session.hpp"

namespace quorvel::cloud {

namespace json = platform::json;

namespace {

// The status is an object holding a string of the same name, {"status": {"status": "..."}}, hence
// the two reads.
json::Result<VantleGame> read_vantle_game(const json::StrictObject& o) {
  READ_OR_FAIL(channel, o.optional_string("channelSlug"));
  READ_OR_FAIL(head, o.optional_string("headBuildId"));
  READ_OR_FAIL(status_object, o.required_object("status"));
  READ_OR_FAIL(status, status_object.required_string("status"));
  return VantleGame{std::move(channel), std::move(head), VantleGameStatus{std::move(status)}};
}

json::Result<LibraryChannel> read_channel(const json::StrictObject& o) {
  READ_OR_FAIL(name, string_or_empty(o, "name"));
  READ_OR_FAIL(slug, o.required_string("slug"));
  READ_OR_FAIL(is_default, o.bool_or("isDefault", false));
  READ_OR_FAIL(latest_object, o.optional_object("latestBuild"));
  std::optional<LibraryBuild> latest;
  if (latest_object) {
    READ_OR_FAIL(build, read_library_build(*latest_object));
    latest = std::move(build);
  }
  // A missing "modelBuilds" stays distinct from an empty one: the first leaves the optional unset,
  // the second gives an empty vector. Channels, apps and teams are read with array_or_empty and
  // lose that difference.
  READ_OR_FAIL(model_array, o.optional_array("modelBuilds"));
  std::optional<std::vector<LibraryBuild>> model_builds;
  if (model_array) {
    READ_OR_FAIL(builds, model_array->map_objects(read_library_build));
    model_builds = std::move(builds);
  }
  return LibraryChannel{std::move(name), std::move(slug), is_default, std::move(latest),
                        std::move(model_builds)};
}

json::Result<LibraryApp> read_app(const json::StrictObject& o) {
  READ_OR_FAIL(id, o.required_string("id"));
  READ_OR_FAIL(name, string_or_empty(o, "name"));
  READ_OR_FAIL(slug, string_or_empty(o, "slug"));
  READ_OR_FAIL(platform, o.required_string("platform"));
  READ_OR_FAIL(package, o.required_string("packageName"));
  READ_OR_FAIL(vantle_object, o.optional_object("vantle"));
  std::optional<VantleGame> vantle;
  if (vantle_object) {
    READ_OR_FAIL(game, read_vantle_game(*vantle_object));
    vantle = std::move(game);
  }
  READ_OR_FAIL(channel_array, o.array_or_empty("channels"));
  READ_OR_FAIL(channels, channel_array.map_objects(read_channel));
  return LibraryApp{std::move(id),      std::move(name),   std::move(slug),    std::move(platform),
                    std::move(package), std::move(vantle), std::move(channels)};
}

json::Result<LibraryTeam> read_team(const json::StrictObject& o) {
  READ_OR_FAIL(app_array, o.array_or_empty("apps"));
  READ_OR_FAIL(apps, app_array.map_objects(read_app));
  return LibraryTeam{std::move(apps)};
}

json::Result<Library> read_library(const json::StrictObject& o) {
  READ_OR_FAIL(team_array, o.array_or_empty("teams"));
  READ_OR_FAIL(teams, team_array.map_objects(read_team));
  return Library{std::move(teams)};
}

}  // namespace

// Outside the unnamed namespace because the job claim in jobs.cpp reads its build with it too. The
// signing certificate and the piece model may be absent; any other missing field fails the build.
json::Result<LibraryBuild> read_library_build(const json::StrictObject& o) {
  READ_OR_FAIL(id, o.required_string("id"));
  READ_OR_FAIL(version_name, o.required_string("versionName"));
  READ_OR_FAIL(version_code, o.required_i64("versionCode"));
  READ_OR_FAIL(sha256, o.required_string("sha256"));
  READ_OR_FAIL(size, o.required_i64("size"));
  READ_OR_FAIL(cert, o.optional_string("signingCertSha256"));
  READ_OR_FAIL(model, o.optional_string("pieceModel"));
  return LibraryBuild{std::move(id), std::move(version_name), version_code,    std::move(sha256),
                      size,          std::move(cert),         std::move(model)};
}

json::Result<Library> decode_library(std::string_view text) {
  return decode_object<Library>(text, &read_library);
}

json::Result<LibraryBuild> decode_library_build(std::string_view text) {
  return decode_object<LibraryBuild>(text, &read_library_build);
}

// Without an id the query is left out entirely, while an id of "a b" gives
// "v1/me/library?vantle=a%20b".
std::string library_path(const std::optional<std::string>& vantle_id) {
  if (!vantle_id) return "v1/me/library";
  return "v1/me/library?vantle=" + percent_encode(*vantle_id);
}

boost::asio::awaitable<std::expected<Library, CloudError>> request_library(
    std::shared_ptr<CloudClient> client, std::string path) {
  co_return co_await authorised_call<Library>(std::move(client), "GET", std::move(path),
                                              std::nullopt, &decode_library);
}

// Lists each app id once, in team order, keeping its first appearance: teams holding [a, b] and
// [b, c] give a, b, c, with b taken from the first team. The pointers lead into `library`, so
// changing its vectors can leave them dangling.
std::vector<const LibraryApp*> index_library_apps(const Library& library) {
  std::vector<const LibraryApp*> out;
  // Holds views of the ids instead of copies, which works because `library` is not changed while
  // the set lives.
  std::unordered_set<std::string_view> seen;
  for (const auto& team : library.teams) {
    for (const auto& app : team.apps) {
      if (seen.insert(app.id).second) out.push_back(&app);
    }
  }
  return out;
}

// Finds the same first appearance that the index keeps, or returns null when no app has the id.
// The index is rebuilt on every call, so for many lookups build it once and search that. The
// result points into `library`, not into the temporary vector, and so stays valid after the
// return.
const LibraryApp* find_library_app(const Library& library, std::string_view app_id) {
  for (const LibraryApp* app : index_library_apps(library)) {
    if (app->id == app_id) return app;
  }
  return nullptr;
}

}  // namespace quorvel::cloud
