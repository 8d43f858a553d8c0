// The rules every command body reads its arguments by. A body that takes arguments reads them
// first and stops at the first failure with an "invalid_args" error; a command without
// arguments never looks at what the page passed.
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/errors.hpp"

namespace quorvel::app {

// The arguments as an object: null reads as the empty object, an object as itself; any other
// value fails with "arguments must be an object".
std::expected<nlohmann::json, CommandError> arguments_object(const nlohmann::json& args);

// A ULID: exactly 26 digits and upper-case letters of the Crockford base-32 alphabet (no I, L,
// O or U).
bool is_ulid(std::string_view text);

// Fails with "{key} must be a ULID" (e.g. "vantleId must be a ULID") unless `value` is a ULID.
std::expected<void, CommandError> check_ulid(std::string_view key, std::string_view value);

}  // namespace quorvel::app
