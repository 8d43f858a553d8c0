// Why one request to a Vantle failed, its wording, and its translation into a CoreError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core_error.hpp"

namespace quorvel::vantle {

struct VantleError {
  enum class Kind : std::uint8_t { Unreachable, Timeout, Broken, Refused, Invalid, FileRead };

  Kind kind = Kind::Broken;
  std::string text;                    // Unreachable, Broken, Invalid, FileRead
  std::uint16_t status = 0;            // Refused
  std::optional<std::string> code;     // Refused: the "error" member of a JSON body
  std::optional<std::string> message;  // Refused: the Vantle's own words
  std::string body;                    // Refused: the answer's body as text

  static VantleError unreachable(std::string text);
  static VantleError timeout();
  static VantleError broken(std::string text);
  // A refusal read from the answer's status and body bytes (decoded as UTF-8 with
  // replacement).
  static VantleError refused(std::uint16_t status, std::string_view body_bytes);
  static VantleError invalid(std::string text);
  static VantleError file_read(std::string text);

  friend bool operator==(const VantleError&, const VantleError&) = default;
};

// The "error" member of a refusal body that is a JSON object, when it is a non-empty string.
std::optional<std::string> device_error_code(std::string_view body_text);

// The first of "message", "error", "detail" and "reason" of a JSON object that is a string with
// something besides white space.
std::optional<std::string> first_message_field(const nlohmann::json& object);

// The Vantle's words in a refusal body: the first non-blank "message", "error", "detail" or
// "reason" of a JSON object, else the trimmed text cut to 2000 characters; none when blank.
std::optional<std::string> device_error_message(std::string_view body_text);

// Lower-case text without a full stop, to be embedded in a sentence.
std::string fmt_vantle_api_error(const VantleError& error);

// The one table from a VantleError to the CoreError that callers report.
core::CoreError vantle_error_code(const VantleError& error);

}  // namespace quorvel::vantle
