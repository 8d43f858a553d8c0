/*
 * Parses a Vantle's JSON text with failures turned into empty results, and picks out strings worth
 * showing. The nesting is measured on the raw text before the parser runs, so a value that is too
 * deep is never built.
 */
#include "vantle/json_read.hpp"

#include "text/utf8.hpp"

namespace quorvel::vantle {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Nesting depth of the arrays and objects of a JSON text, counted outside strings; stops
// counting once past `limit`.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is consumed here, so an escaped quote does not end the
      // string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth 128 still passes; the 129th open bracket refuses the text.
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closer is left to the parser; counting it at zero would wrap the unsigned depth.
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> parse_json_lenient(std::string_view text) {
  if (!nesting_within(text, kMaxDepth)) return std::nullopt;
  // The final false makes a syntax error yield a discarded value instead of an exception.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::string> nonblank_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (platform::text::trim_space(text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> first_message_field(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  for (const char* key : {"message", "error", "detail", "reason"}) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (auto text = nonblank_string(*it)) return text;
  }
  return std::nullopt;
}

std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quorvel::vantle
