/*
 * Reads and writes JSON for callers that need a value or nothing: each reader reports failure as
 * an empty optional, with no reason given. Parsing goes through parse_json, on which
 * parse_json_object builds. json_string_field and dump_json have one overload for each nlohmann
 * document type, both served by a shared template.
 */
#include "json/json_text.hpp"

#include "json/dom_builder.hpp"
#include "json/strict_json.hpp"
#include "text/utf8.hpp"

namespace quorvel::platform::json {

std::optional<nlohmann::json> parse_json(std::string_view text) {
  nlohmann::json root;
  detail::DomBuilder<nlohmann::json> builder(root, kMaxJsonDepth, detail::Duplicates::LastWins);
  try {
    // A failed parse may leave root half built, so it is dropped here.
    if (!detail::build_dom(text, builder)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return root;
}

std::optional<nlohmann::json> parse_json_object(std::string_view text) {
  auto value = parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> nonblank_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // The trimmed text serves only this test: " a " comes back with both its spaces.
  if (text::trim_space(text).empty()) return std::nullopt;
  return text;
}

namespace {

template <class Json>
std::optional<std::string> string_field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->template get_ref<const std::string&>();
}

template <class Json>
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> json_string_field(const nlohmann::json& obj, std::string_view key) {
  return string_field(obj, key);
}

std::optional<std::string> json_string_field(const nlohmann::ordered_json& obj,
                                             std::string_view key) {
  return string_field(obj, key);
}

std::string dump_json(const nlohmann::json& value) {
  return dump(value);
}

std::string dump_json(const nlohmann::ordered_json& value) {
  return dump(value);
}

}  // namespace quorvel::platform::json
