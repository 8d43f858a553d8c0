// The core's error value: what every core operation fails with and what a failed page
// command reports, field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::core {

struct CoreError {
  std::string code;                          // a fixed snake_case word
  std::string message;                       // whole sentences for the user
  std::optional<std::string> vantleMessage;  // the Vantle's own words, when it gave some
  std::optional<std::uint16_t> httpStatus;   // the status the Vantle answered

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

// A CoreError with that code and sentence, and nothing from a Vantle.
CoreError coded_error(std::string_view code, std::string message);

// What a failure that nothing foresaw (an exception, a failed allocation) is told as.
CoreError unforeseen_error();

// The display form: the message, followed by " — the Vantle said: " and the Vantle's words
// when it gave some.
std::string fmt_vantle_said(const CoreError& error);

}  // namespace quorvel::core
