/*
 * Builds the core's error values and their display text; errors made here carry no Vantle words or
 * HTTP status, so a caller adds those afterwards.
 */
#include "core_error.hpp"

namespace quorvel::core {

CoreError coded_error(std::string_view code, std::string message) {
  return CoreError{std::string(code), std::move(message), std::nullopt, std::nullopt};
}

CoreError unforeseen_error() {
  return coded_error("error", "Something went wrong in Quorvel; try again.");
}

std::string fmt_vantle_said(const CoreError& error) {
  if (!error.vantleMessage) return error.message;
  return error.message + " \u2014 the Vantle said: " + *error.vantleMessage;
}

}  // namespace quorvel::core
