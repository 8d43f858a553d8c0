// The form of the cloud's identifiers (jobs, games, Vantles, builds), checked wherever the
// program takes one from outside: page commands and links.
#pragma once

#include <string_view>

namespace quorvel::app {

// A ULID: exactly 26 digits and upper-case letters of the Crockford base-32 alphabet (no I, L,
// O or U).
bool is_ulid(std::string_view text);

}  // namespace quorvel::app
