/*
 * Makes the error values with which page commands fail and turns them into JSON; of the makers
 * here, only the conversion from a core error can fill the two optional fields.
 */
#include "command_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace quorvel::app {

nlohmann::json command_error_to_json(const CommandError& error) {
  nlohmann::json out = {{"code", error.code}, {"message", error.message}};
  if (error.vantle_message) out["vantleMessage"] = *error.vantle_message;
  if (error.http_status) out["httpStatus"] = *error.http_status;
  return out;
}

CommandError command_error(std::string code, std::string message) {
  return CommandError{std::move(code), std::move(message), std::nullopt, std::nullopt};
}

CommandError invalid_args_error(std::string_view detail) {
  return command_error("invalid_args", fmt::format("That request was not understood: {}.", detail));
}

// Takes the error by value so that its strings can be moved out rather than copied.
CommandError command_error_from_core(core::CoreError error) {
  return CommandError{std::move(error.code), std::move(error.message),
                      std::move(error.vantleMessage), error.httpStatus};
}

}  // namespace quorvel::app
