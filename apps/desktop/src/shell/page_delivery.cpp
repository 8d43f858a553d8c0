/*
 * Builds the script in layers: the payload is dumped to JSON, that text is dumped again as a
 * string literal, and the page parses it back, so payload text is not read as script.
 */
#include "shell/page_delivery.hpp"

#include "json/json_text.hpp"

namespace quorvel::app {
namespace {

// The && makes the script do nothing on a page that has not defined the function.
constexpr std::string_view kPrefix = "window.__QUORVEL_DELIVER__&&window.__QUORVEL_DELIVER__(";

}  // namespace

std::string json_string_literal(std::string_view text) {
  return platform::json::dump_json(nlohmann::json(std::string(text)));
}

std::string delivery_script_for_json_text(std::string_view event, std::string_view payload_json) {
  std::string script(kPrefix);
  script += json_string_literal(event);
  script += ",JSON.parse(";
  script += json_string_literal(payload_json);
  script += "));";
  return script;
}

std::optional<std::string> delivery_script(std::string_view event, const nlohmann::json& payload) {
  if (payload.is_discarded()) return std::nullopt;
  try {
    return delivery_script_for_json_text(event, platform::json::dump_json(payload));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace quorvel::app
