// The error object with which a page command fails, and the functions that make it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core_error.hpp"

namespace quorvel::app {

// The error object that a failed page command answers.
struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::string> vantle_message;
  std::optional<std::uint16_t> http_status;
};

// {code, message, vantleMessage, httpStatus}: the last two only when present.
nlohmann::json command_error_to_json(const CommandError& error);
CommandError command_error(std::string code, std::string message);
// "invalid_args", "That request was not understood: {detail}."
CommandError invalid_args_error(std::string_view detail);
// The core's error field by field: its code, message, Vantle words and status unchanged.
CommandError command_error_from_core(core::CoreError error);

}  // namespace quorvel::app
