/*
 * Builds the errors a call to a Vantle can end in and turns them into two forms: a plain clause
 * for text, and a CoreError with a code for callers. For a refusal, the device's own code and
 * message are read from the body once, when the error is made, and both forms then use the stored
 * message. The body may hold anything, so the readers accept text that is not JSON and fields of
 * the wrong type.
 */
#include "vantle/error.hpp"

#include <fmt/format.h>

#include "json/json_text.hpp"
#include "text.hpp"
#include "text/utf8.hpp"

namespace quorvel::vantle {
namespace {

// Limits only the raw-text fallback in device_error_message; a message taken from a JSON field is
// not cut by it.
constexpr std::size_t kMessageChars = 2000;

// Relies on the clauses starting in lower case and having no full stop of their own.
std::string sentence_of(const VantleError& error) {
  return core::capitalize_first(fmt_vantle_api_error(error)) + ".";
}

}  // namespace

VantleError VantleError::unreachable(std::string text) {
  return VantleError{.kind = Kind::Unreachable, .text = std::move(text)};
}

VantleError VantleError::timeout() {
  return VantleError{.kind = Kind::Timeout};
}

VantleError VantleError::broken(std::string text) {
  return VantleError{.kind = Kind::Broken, .text = std::move(text)};
}

VantleError VantleError::refused(std::uint16_t status, std::string_view body_bytes) {
  VantleError error{.kind = Kind::Refused, .status = status};
  // Converted first, because the code and the message are both read from this text and not from
  // the raw bytes.
  error.body = platform::text::utf8_lossy(body_bytes);
  error.code = device_error_code(error.body);
  error.message = device_error_message(error.body);
  return error;
}

VantleError VantleError::invalid(std::string text) {
  return VantleError{.kind = Kind::Invalid, .text = std::move(text)};
}

VantleError VantleError::file_read(std::string text) {
  return VantleError{.kind = Kind::FileRead, .text = std::move(text)};
}

std::optional<std::string> device_error_code(std::string_view body_text) {
  const auto json = platform::json::parse_json(platform::text::trim_space(body_text));
  if (!json || !json->is_object()) return std::nullopt;
  // Only a string counts as a code: {"error":"busy"} gives "busy", while {"error":5} gives none.
  const auto it = json->find("error");
  if (it == json->end() || !it->is_string()) return std::nullopt;
  auto code = it->get<std::string>();
  if (code.empty()) return std::nullopt;
  return code;
}

std::optional<std::string> first_message_field(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  // The order is the priority, and a field without usable text passes the turn on:
  // {"message":"","error":"busy"} gives "busy".
  for (const char* key : {"message", "error", "detail", "reason"}) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (auto text = platform::json::nonblank_string(*it)) return text;
  }
  return std::nullopt;
}

std::optional<std::string> device_error_message(std::string_view body_text) {
  const std::string_view trimmed = platform::text::trim_space(body_text);
  if (trimmed.empty()) return std::nullopt;
  if (const auto json = platform::json::parse_json(trimmed); json && json->is_object()) {
    if (auto message = first_message_field(*json)) return message;
  }
  // Reached by plain text, by JSON that is not an object and by an object with no usable field, so
  // {"state":3} becomes the message as it stands.
  return std::string(platform::text::first_chars(trimmed, kMessageChars));
}

std::string fmt_vantle_api_error(const VantleError& error) {
  using Kind = VantleError::Kind;
  switch (error.kind) {
    case Kind::Unreachable:
      return fmt::format("the Vantle could not be reached ({})", error.text);
    case Kind::Timeout:
      return "the Vantle did not answer in time";
    case Kind::Broken:
      return fmt::format("the connection to the Vantle broke ({})", error.text);
    case Kind::Refused:
      if (error.message)
        return fmt::format("the Vantle refused (HTTP {}): {}", error.status, *error.message);
      return fmt::format("the Vantle refused (HTTP {})", error.status);
    case Kind::Invalid:
      return error.text;
    // Leaves the switch for the return below, which also gives the function a result on every
    // path.
    case Kind::FileRead:
      break;
  }
  return fmt::format("the file could not be read ({})", error.text);
}

core::CoreError vantle_error_code(const VantleError& error) {
  using Kind = VantleError::Kind;
  switch (error.kind) {
    case Kind::Refused:
      // 401 is tested before the general refusal so that callers can tell a lost pairing by its
      // code. Both carry the device's message and the status.
      if (error.status == 401)
        return core::CoreError{"vantle_unauthorized",
                               "The Vantle no longer accepts this computer. Pair again.",
                               error.message, error.status};
      return core::CoreError{"vantle_refused", "The Vantle refused.", error.message, error.status};
    case Kind::Invalid:
      return core::coded_error("invalid_args", error.text);
    case Kind::FileRead:
      return core::coded_error("error", sentence_of(error));
    // These three share one code, so only the sentence tells them apart.
    case Kind::Unreachable:
    case Kind::Timeout:
    case Kind::Broken:
      break;
  }
  return core::coded_error("vantle_unreachable", sentence_of(error));
}

}  // namespace quorvel::vantle
