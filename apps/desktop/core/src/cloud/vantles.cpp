/*
 * Translates between the structs of a Vantle sync and the cloud's JSON, and builds the request
 * path. Outgoing data runs from vantle_sync_json through vantle_app_json for each game; an answer
 * runs from decode_vantle_sync_response through read_response to the readers of the record and of
 * each due update. Nothing here keeps state or sends a request.
 */
#include "cloud/vantles.hpp"
#include "cloud/record_read.hpp"

namespace quorvel::cloud {

namespace json = platform::json;

namespace {

json::Result<Vantle> read_vantle(const json::StrictObject& o) {
  READ_OR_FAIL(id, o.required_string("id"));
  READ_OR_FAIL(name, o.required_string("name"));
  READ_OR_FAIL(fingerprint, o.required_string("fingerprint"));
  READ_OR_FAIL(model, o.optional_string("model"));
  READ_OR_FAIL(os, o.optional_string("os"));
  READ_OR_FAIL(reach_array, o.array_or_empty("reach"));
  READ_OR_FAIL(reach,
               reach_array.map([](const JsonValue& v) -> json::Result<JsonValue> { return v; }));
  READ_OR_FAIL(auto_update, o.bool_or("autoUpdate", false));
  READ_OR_FAIL(last_synced, o.optional_i64("lastSyncedAt"));
  // The two times treat absence differently: a missing "createdAt" becomes 0, while a missing
  // "lastSyncedAt" stays empty.
  std::int64_t created = 0;
  if (const JsonValue* member = o.find("createdAt")) {
    READ_OR_FAIL(value, json::read_i64(*member, "createdAt"));
    created = value;
  }
  return Vantle{std::move(id),    std::move(name), std::move(fingerprint),
                std::move(model), std::move(os),   std::move(reach),
                auto_update,      last_synced,     created};
}

// Nothing has a default here, unlike in read_vantle: an entry that lacks one of these five members
// is an error.
json::Result<VantleUpdateDue> read_due(const json::StrictObject& o) {
  READ_OR_FAIL(app_id, o.required_string("appId"));
  READ_OR_FAIL(build_id, o.required_string("buildId"));
  READ_OR_FAIL(version_name, o.required_string("versionName"));
  READ_OR_FAIL(version_code, o.required_i64("versionCode"));
  READ_OR_FAIL(channel, o.required_string("channelSlug"));
  return VantleUpdateDue{std::move(app_id), std::move(build_id), std::move(version_name),
                         version_code, std::move(channel)};
}

json::Result<VantleSyncResponse> read_response(const json::StrictObject& o) {
  READ_OR_FAIL(vantle_object, o.required_object("vantle"));
  READ_OR_FAIL(vantle, read_vantle(vantle_object));
  READ_OR_FAIL(due_array, o.array_or_empty("due"));
  // read_due runs on the elements of the array, and its error becomes the error of the whole
  // answer.
  READ_OR_FAIL(due, due_array.map_objects(read_due));
  return VantleSyncResponse{std::move(vantle), std::move(due)};
}

}  // namespace

JsonValue vantle_app_json(const SyncedApp& app) {
  JsonValue out = JsonValue::object();
  out["appId"] = app.appId;
  // A game without a known version code gives "versionCode": null instead of dropping the key.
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
  // Keeps the order of body.apps; with no games, "apps" is still written as an empty array.
  for (const auto& app : body.apps) apps.push_back(vantle_app_json(app));
  out["apps"] = std::move(apps);
  return out;
}

json::Result<VantleSyncResponse> decode_vantle_sync_response(std::string_view text) {
  // decode_object turns the text into the object that read_response expects, so this function adds
  // no checks of its own.
  return decode_object<VantleSyncResponse>(text, &read_response);
}

std::string vantle_sync_path(std::string_view fingerprint) {
  return "v1/desktop/vantles/" + percent_encode(fingerprint);
}

}  // namespace quorvel::cloud
