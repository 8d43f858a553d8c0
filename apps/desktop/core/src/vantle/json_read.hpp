// Lenient reading of a Vantle's JSON answers: a text that is not JSON reads as nothing,
// never as an exception.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::vantle {

// The parsed value, or none when the text is not JSON. Values nested deeper than any real
// answer are refused too: writing such a value back out would recurse without bound.
std::optional<nlohmann::json> parse_json_lenient(std::string_view text);

// The text, when the value is a string that is not empty after trimming (kept as sent).
std::optional<std::string> nonblank_string(const nlohmann::json& value);

// The first of "message", "error", "detail" and "reason" of an object that is a string that
// is not empty after trimming.
std::optional<std::string> first_message_field(const nlohmann::json& object);

// Compact JSON text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_compact(const nlohmann::json& value);

}  // namespace quorvel::vantle
