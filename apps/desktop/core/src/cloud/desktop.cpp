/*
 * Writes the desktop record as JSON, sends it and reads the cloud's record back.
 * put_desktop_record builds the body, then passes it with decode_desktop to authorised_call. The
 * decoder in turn hands read_desktop to decode_object, so the field rules stand in one place.
 */
#include "cloud/desktop.hpp"

#include "cloud/record_read.hpp"
#include "cloud/session.hpp"

namespace quorvel::cloud {

namespace json = platform::json;

namespace {

// Only the id is required: without it the whole record fails, while the two booleans fall back to
// false and the other fields stay empty.
json::Result<Desktop> read_desktop(const json::StrictObject& o) {
  READ_OR_FAIL(id, o.required_string("id"));
  READ_OR_FAIL(name, o.optional_string("name"));
  READ_OR_FAIL(platform, o.optional_string("platform"));
  READ_OR_FAIL(version, o.optional_string("version"));
  READ_OR_FAIL(bridge, o.optional_i64("bridge"));
  READ_OR_FAIL(background, o.bool_or("background", false));
  READ_OR_FAIL(online, o.bool_or("online", false));
  READ_OR_FAIL(last_seen, o.optional_i64("lastSeenAt"));
  return Desktop{
      std::move(id), std::move(name), std::move(platform), std::move(version), bridge, background,
      online,        last_seen};
}

}  // namespace

std::string_view platform_word(Platform platform) {
  switch (platform) {
    case Platform::macos:
      return "macos";
    case Platform::windows:
      return "windows";
    case Platform::linux_:
      return "linux";
    case Platform::ios:
      return "ios";
    case Platform::android:
      return "android";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from 9.
  return "linux";
}

JsonValue desktop_record_json(const DesktopRecord& record) {
  JsonValue out = JsonValue::object();
  out["name"] = optional_text(record.name);
  out["platform"] = platform_word(record.platform);
  out["version"] = record.version;
  out["bridge"] = record.bridge;
  out["background"] = record.background;
  if (record.updateFailure) {
    JsonValue failure = JsonValue::object();
    failure["reason"] = record.updateFailure->reason;
    failure["version"] = record.updateFailure->version;
    out["updateFailure"] = std::move(failure);
  }
  return out;
}

json::Result<Desktop> decode_desktop(std::string_view text) {
  return decode_object<Desktop>(text, &read_desktop);
}

// An awaitable does not start until it is awaited, so both parameters are taken by value and live
// in the coroutine frame.
boost::asio::awaitable<std::expected<Desktop, CloudError>> put_desktop_record(
    std::shared_ptr<CloudClient> client, DesktopRecord record) {
  co_return co_await authorised_call<Desktop>(std::move(client), "PUT", "v1/desktop",
                                              desktop_record_json(record), &decode_desktop);
}

}  // namespace quorvel::cloud
