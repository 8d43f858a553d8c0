#include "commands/arguments.hpp"

#include <fmt/format.h>

namespace quorvel::app {

std::expected<nlohmann::json, CommandError> arguments_object(const nlohmann::json& args) {
  if (args.is_null()) return nlohmann::json::object();
  if (!args.is_object()) return std::unexpected(invalid_args_error("arguments must be an object"));
  return args;
}

bool is_ulid(std::string_view text) {
  if (text.size() != 26) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool upper = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !upper) return false;
  }
  return true;
}

std::expected<void, CommandError> check_ulid(std::string_view key, std::string_view value) {
  if (is_ulid(value)) return {};
  return std::unexpected(invalid_args_error(fmt::format("{} must be a ULID", key)));
}

}  // namespace quorvel::app
