/*
 * Reads app lists and upload answers from JSON whose field names and types may vary, and prepares
 * ids and file names for requests. Small helpers try several keys in order and skip values of the
 * wrong type, so a bad field becomes an absent one instead of an error. Only an entry that is no
 * object or has no usable id is dropped from a list. Package matching is built on the same parsed
 * entries, through one rule for which field identifies an app.
 */
#include "vantle/apps.hpp"

#include <fmt/format.h>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>

#include "json/json_text.hpp"
#include "text.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "vantle/error.hpp"

namespace quorvel::vantle {
namespace {

using Keys = std::initializer_list<const char*>;

// The pointer leads into the object, so it is valid only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The key order is the priority, and an unusable value does not end the search: an empty
// "packageName" beside "package": "a.b" gives "a.b".
std::optional<std::string> first_text(const nlohmann::json& object, Keys keys) {
  for (const char* key : keys)
    if (const auto* value = member(object, key))
      if (auto text = platform::json::nonblank_string(*value)) return text;
  return std::nullopt;
}

std::optional<std::int64_t> first_integer(const nlohmann::json& object, Keys keys) {
  for (const char* key : keys)
    if (auto number = json_integer(member(object, key))) return number;
  return std::nullopt;
}

// Takes real JSON booleans only; the text "true" or the number 1 is passed over.
std::optional<bool> first_bool(const nlohmann::json& object, Keys keys) {
  for (const char* key : keys)
    if (const auto* value = member(object, key); value && value->is_boolean())
      return value->get<bool>();
  return std::nullopt;
}

bool unreserved(unsigned char c) {
  return platform::text::is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

}  // namespace

std::optional<std::int64_t> json_integer(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  // is_number_integer is also true for unsigned values, so these are kept out here and get their
  // own range test below.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // Values above 2^63 - 1 would turn negative in the cast.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    const double d = value->get<double>();
    constexpr double kLimit = 9007199254740992.0;  // 2^53
    // 3.0 gives 3, while 3.5 gives nothing. Beyond 2^53 a double no longer holds every whole
    // number, so the value might not be the one that was written; the limit also keeps the cast in
    // range.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kLimit) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<VantleApp> parse_app_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  VantleApp app;
  app.package = first_text(entry, {"packageName", "package", "package_name"});
  auto id = first_text(entry, {"id", "appId", "app_id"});
  // The package stands in for a missing id, which is why it is read first. An entry with just
  // "package": "a.b" gets "a.b" as id and as name.
  if (!id) id = app.package;
  if (!id) return std::nullopt;
  app.id = std::move(*id);
  auto name = first_text(entry, {"name", "label", "title"});
  // Needs app.id to be set already, since it is the last fallback.
  app.name = name ? std::move(*name) : app.package ? *app.package : app.id;
  app.packageId = first_text(entry, {"packageId", "package_id"});
  app.kind = first_text(entry, {"kind", "type"});
  app.versionName = first_text(entry, {"versionName", "version", "version_name"});
  app.versionCode = first_integer(entry, {"versionCode", "version_code"});
  app.running = first_bool(entry, {"running", "isRunning"});
  // Objects keep their members ordered by key bytes, so the dump is in that order.
  app.raw = platform::json::dump_json(entry);
  return app;
}

VantleAppList parse_app_list(std::string_view body) {
  VantleAppList list;
  const auto json = platform::json::parse_json(body);
  // readable stays false here, which lets callers tell an unreadable answer from an empty list.
  if (!json) return list;
  const nlohmann::json* array = nullptr;
  if (json->is_array()) {
    array = &*json;
  } else if (json->is_object()) {
    // The first key that holds an array wins; an "apps" that is an object is passed over in favour
    // of "data".
    for (const char* key : {"apps", "data", "items"})
      if (const auto* value = member(*json, key); value && value->is_array()) {
        array = value;
        break;
      }
  }
  if (!array) return list;
  // Set before the entries are read, so a list whose entries are all dropped still counts as
  // readable.
  list.readable = true;
  for (const auto& element : *array)
    if (auto app = parse_app_entry(element)) list.apps.push_back(std::move(*app));
  return list;
}

bool is_apk_app(const VantleApp& app) {
  // An app without a kind counts as an apk; the comparison is exact, so "APK" does not.
  return !app.kind || *app.kind == "apk";
}

std::optional<std::string> app_package_key(const VantleApp& app) {
  // An apk without a package falls through to packageId, as other kinds do.
  if (is_apk_app(app) && app.package) return app.package;
  return app.packageId;
}

bool app_has_package(const VantleApp& app, std::string_view package_name) {
  const auto key = app_package_key(app);
  // Without a key nothing matches, not even an empty package_name.
  if (!key) return false;
  return core::lower_case(platform::text::trim_space(*key)) ==
         core::lower_case(platform::text::trim_space(package_name));
}

std::optional<std::string> encode_path_segment(std::string_view app_id,
                                               std::optional<std::string_view> action) {
  // Trimming serves this test alone; the id itself is encoded with its spaces, so " a" becomes
  // "%20a".
  if (platform::text::trim_space(app_id).empty()) return std::nullopt;
  std::string segment;
  for (char ch : app_id) {
    // Bytes above 0x7F may be negative as char. As unsigned they give two hex digits each: "é"
    // becomes "%C3%A9". A slash becomes "%2F", so an id stays one segment.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c))
      segment += ch;
    else
      segment += fmt::format("%{:02X}", c);
  }
  // "." and ".." would be read as path steps by the Vantle's router.
  if (segment == ".") segment = "%2E";
  if (segment == "..") segment = "%2E%2E";
  // The action is inserted as it stands, so it must already be fit for a path.
  if (action) return fmt::format("v1/apps/{}/{}", segment, *action);
  return fmt::format("v1/apps/{}", segment);
}

UploadAnswer parse_upload_answer(std::string_view body) {
  UploadAnswer answer;
  const auto json = platform::json::parse_json(body);
  // Not an error: the upload has been accepted by then, and the answer simply carries no details.
  if (!json || !json->is_object()) return answer;
  answer.packageName = first_text(*json, {"packageName"});
  answer.appId = first_text(*json, {"appId"});
  answer.message = first_message_field(*json);
  return answer;
}

std::string multipart_file_name(std::string_view file_name) {
  std::string out;
  out.reserve(file_name.size());
  for (char c : file_name) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

}  // namespace quorvel::vantle
