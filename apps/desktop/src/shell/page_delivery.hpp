// The script that hands one page event to the page's __QUORVEL_DELIVER__. Pure: building the
// text only; the shell evaluates it in the main web view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::app {

// Writes `text` as a JSON string literal: the quotation mark, the reverse solidus and control
// characters escaped, every other character unchanged (invalid UTF-8 replaced by U+FFFD).
std::string json_string_literal(std::string_view text);

// "window.__QUORVEL_DELIVER__&&window.__QUORVEL_DELIVER__(" + literal(event) + ",JSON.parse("
// + literal(compact JSON of payload) + "));". Nothing when the payload cannot be written.
std::optional<std::string> delivery_script(std::string_view event, const nlohmann::json& payload);

// Same, for a payload that is already compact JSON text.
std::string delivery_script_for_json_text(std::string_view event, std::string_view payload_json);

}  // namespace quorvel::app
