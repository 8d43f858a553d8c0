// The rules every command body reads its arguments by. A body that takes arguments reads them
// first and stops at the first failure with an "invalid_args" error; a command without
// arguments never looks at what the page passed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_error.hpp"

namespace quorvel::app {

// The arguments as an object: null reads as the empty object, an object as itself; any other
// value fails with "arguments must be an object".
std::expected<nlohmann::json, CommandError> arguments_object(const nlohmann::json& args);

// What one key of an argument record may hold.
enum class ArgType {
  text,              // a string
  text_or_null,      // a string or null
  boolean,           // true or false
  boolean_or_null,   // true, false or null
  unsigned_integer,  // a whole number from 0 to 2^64 - 1
};

struct ArgField {
  std::string_view key;
  ArgType type;
  bool required = false;
};

// An argument record as read: the known keys that were given, each of its field's type.
class ArgValues {
 public:
  explicit ArgValues(nlohmann::json object) : object_(std::move(object)) {}
  // A text key; none when absent or null.
  std::optional<std::string> text(std::string_view key) const;
  // A boolean key; `fallback` when absent or null.
  bool flag(std::string_view key, bool fallback) const;
  // An unsigned key; `fallback` when absent.
  std::uint64_t number(std::string_view key, std::uint64_t fallback) const;

 private:
  nlohmann::json object_;
};

// Reads the arguments into a record: the object's keys visited in byte order (a key the record
// does not know is skipped; a known key of the wrong type fails with the reader's text, such as
// "invalid type: integer, expected a string at `url`"), then each required key that was not
// given fails, in the record's order, with "missing field `key`".
std::expected<ArgValues, CommandError> read_arguments(const nlohmann::json& args,
                                                      std::span<const ArgField> record);

// Fails with "{key} must be a ULID" (e.g. "vantleId must be a ULID") unless `value` is a ULID.
std::expected<void, CommandError> check_ulid(std::string_view key, std::string_view value);

// A typed Vantle address is at most this many characters (not bytes) once trimmed.
inline constexpr std::size_t kMaxAddressChars = 255;

// Trims the address of white space in place; the detail text unless it then has 1 to 255
// characters.
std::optional<std::string> check_address_length(std::string& address);

// The arguments of a command that takes one typed address: "address", trimmed and of a length
// check_address_length accepts.
std::expected<std::string, CommandError> parse_address_args(const nlohmann::json& args);

}  // namespace quorvel::app
