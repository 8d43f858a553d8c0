// Small pieces shared by the readers and writers of cloud records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.hpp"
#include "json/strict_json.hpp"

// Reads one field into `var`, or returns the reader's failure from the enclosing function.
#define READ_OR_FAIL(var, expr)                                           \
  auto var##_read = (expr);                                               \
  if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
  auto var = std::move(*var##_read)

namespace quorvel::cloud {

// A text with a default: absence gives "", null is refused.
inline platform::json::Result<std::string> string_or_empty(const platform::json::StrictObject& o,
                                                           std::string_view key) {
  const JsonValue* member = o.find(key);
  if (!member) return std::string();
  return platform::json::read_string(*member, key);
}

// An optional text as cloud records write it: null when absent.
inline JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

// A whole answer that must be one object, read by `read`.
template <class T>
platform::json::Result<T> decode_object(
    std::string_view text, platform::json::Result<T> (*read)(const platform::json::StrictObject&)) {
  READ_OR_FAIL(doc, platform::json::parse_strict(text));
  READ_OR_FAIL(object, platform::json::StrictObject::from(doc));
  return read(object);
}

}  // namespace quorvel::cloud
