#pragma once

// Lenient JSON helpers for places that take whatever they can from a text, and the one way
// JSON is written.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::platform::json {

// The text's value, or none when it is not JSON (or nests deeper than 128 levels: writing such a
// value back out would recurse without bound). A key given twice keeps its last value. Never
// throws.
std::optional<nlohmann::json> parse_json(std::string_view text);

// parse_json, when the value is an object.
std::optional<nlohmann::json> parse_json_object(std::string_view text);

// obj[key] when obj is an object and that member is a string, else none.
std::optional<std::string> json_string_field(const nlohmann::json& obj, std::string_view key);
std::optional<std::string> json_string_field(const nlohmann::ordered_json& obj,
                                             std::string_view key);

// The text, when the value is a string with something besides white space (kept as sent).
std::optional<std::string> nonblank_string(const nlohmann::json& value);

// Compact JSON text; invalid UTF-8 in strings is written as U+FFFD instead of throwing.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::platform::json
