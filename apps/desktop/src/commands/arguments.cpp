/*
 * Checks the arguments that a page passes to a command and hands them out as typed values.
 * read_arguments tests the present keys against a record of fields, then looks for required ones
 * that are missing, and stops at the first fault with an invalid_args error. The ArgValues it
 * returns holds only keys that passed. parse_address_args adds trimming and a length check on top.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

#include "json/strict_json.hpp"
#include "text/utf8.hpp"
#include "ulid.hpp"

namespace quorvel::app {
namespace {

namespace json = platform::json;

// The reader's text when `value` is not of `type`; none when it is.
std::optional<std::string> type_fault(const nlohmann::json& value, ArgType type,
                                      std::string_view key) {
  auto invalid = [&](std::string_view expected) {
    return json::invalid_type(json::Value(value), expected, key);
  };
  switch (type) {
    case ArgType::text:
      if (!value.is_string()) return invalid("a string");
      break;
    case ArgType::text_or_null:
      if (!value.is_string() && !value.is_null()) return invalid("a string or null");
      break;
    case ArgType::boolean:
      if (!value.is_boolean()) return invalid("a boolean");
      break;
    case ArgType::boolean_or_null:
      if (!value.is_boolean() && !value.is_null()) return invalid("a boolean or null");
      break;
    case ArgType::unsigned_integer:
      // Integers may be stored signed or unsigned, so a signed one is accepted unless it is
      // negative: 5 passes either way, -1 gets the message below, and 1.0 is refused here because
      // it is stored as a float.
      if (!value.is_number_integer()) return invalid("an unsigned integer");
      if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
        return fmt::format("invalid value: negative integer, expected an unsigned integer at `{}`",
                           key);
      }
      break;
  }
  return std::nullopt;
}

}  // namespace

// Null stands for a call without arguments and becomes an empty object, so missing required fields
// are still reported by name.
std::expected<nlohmann::json, CommandError> arguments_object(const nlohmann::json& args) {
  if (args.is_null()) return nlohmann::json::object();
  if (!args.is_object()) return std::unexpected(invalid_args_error("arguments must be an object"));
  return args;
}

// Answers nothing for an absent key and for null alike; a text_or_null field cannot tell the two
// apart through this.
std::optional<std::string> ArgValues::text(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool ArgValues::flag(std::string_view key, bool fallback) const {
  auto it = object_.find(key);
  if (it == object_.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

std::uint64_t ArgValues::number(std::string_view key, std::uint64_t fallback) const {
  auto it = object_.find(key);
  if (it == object_.end() || !it->is_number_integer()) return fallback;
  // Without this test a stored -1 would be converted to 18446744073709551615.
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return fallback;
  return it->get<std::uint64_t>();
}

std::expected<ArgValues, CommandError> read_arguments(const nlohmann::json& args,
                                                      std::span<const ArgField> record) {
  auto object = arguments_object(args);
  if (!object) return std::unexpected(object.error());
  nlohmann::json known = nlohmann::json::object();
  // nlohmann::json keeps an object's keys in byte order.
  for (const auto& [key, value] : object->items()) {
    // A key that matches no field is skipped without an error. Faults surface in key order: if "a"
    // and "b" both have a wrong type, "a" is reported.
    for (const ArgField& field : record) {
      if (field.key != key) continue;
      if (auto fault = type_fault(value, field.type, field.key))
        return std::unexpected(invalid_args_error(*fault));
      known[key] = value;
    }
  }
  // Runs after the type checks, so a wrong type is reported before a missing field. A required
  // field that may be null counts as present when it is null.
  for (const ArgField& field : record) {
    if (field.required && !known.contains(field.key))
      return std::unexpected(invalid_args_error(json::missing_field(field.key)));
  }
  return ArgValues(std::move(known));
}

std::expected<void, CommandError> check_ulid(std::string_view key, std::string_view value) {
  if (is_ulid(value)) return {};
  return std::unexpected(invalid_args_error(fmt::format("{} must be a ULID", key)));
}

// Trims the caller's string in place, so the caller goes on with the trimmed text. Returns the
// complaint, or nothing when the length fits.
std::optional<std::string> check_address_length(std::string& address) {
  address = std::string(platform::text::trim_space(address));
  // Measures characters, not bytes: if the prefix of at most kMaxAddressChars characters is
  // shorter than the whole, some were left over. With a limit of 3, "abcd" gives 3 < 4 and is too
  // long, while "äöü" gives 6 bytes on both sides and fits.
  const bool too_long =
      platform::text::first_chars(address, kMaxAddressChars).size() < address.size();
  if (address.empty() || too_long)
    return fmt::format("address must be between 1 and {} characters", kMaxAddressChars);
  return std::nullopt;
}

std::expected<std::string, CommandError> parse_address_args(const nlohmann::json& raw) {
  static constexpr ArgField kAddressArgs[] = {{"address", ArgType::text, true}};
  auto values = read_arguments(raw, kAddressArgs);
  if (!values) return std::unexpected(values.error());
  // The value is certain to be there: the record marks it as required text, so read_arguments has
  // already failed otherwise.
  std::string address = *values->text("address");
  if (auto detail = check_address_length(address))
    return std::unexpected(invalid_args_error(*detail));
  return address;
}

}  // namespace quorvel::app
