/*
 * Turns the body of an info answer into a VantleInfo, decides whether a Vantle sent it, and
 * derives the fingerprint the known list files it under. Parsing reports no failure of its own: a
 * bad body leaves the fields empty, and is_vantle_info then answers no. Failed probes go through
 * probe_error, which settles on one of two codes.
 */
#include "vantle/info.hpp"

#include <fmt/format.h>
#include <array>

#include "crypto/sha256.hpp"
#include "json/json_text.hpp"
#include "vantle/error.hpp"

namespace quorvel::vantle {
namespace {

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

VantleInfo parse_vantle_info(std::string_view body) {
  VantleInfo info;
  const auto json = platform::json::parse_json(body);
  if (!json || !json->is_object()) return info;
  if (const auto it = json->find("capabilities"); it != json->end() && it->is_array()) {
    for (const auto& element : *it)
      if (element.is_string()) info.capabilities.push_back(element.get<std::string>());
  }
  info.model = string_member(*json, "model");
  info.name = string_member(*json, "name");
  info.os = string_member(*json, "os");
  return info;
}

// The os alone does not count, but a name that is present and empty does.
bool is_vantle_info(const VantleInfo& info) {
  return !info.capabilities.empty() || info.model.has_value() || info.name.has_value();
}

core::CoreError probe_error(const ProbeFailure& failure, const VantleAddress& address) {
  const std::string where = fmt_host_port(address);
  const std::string not_a_vantle =
      fmt::format("Something answered at {}, and it was not a Vantle.", where);
  if (std::holds_alternative<NotAVantle>(failure))
    return core::coded_error("not_a_vantle", not_a_vantle);
  const auto& error = std::get<VantleError>(failure);
  // A refusal proves that something answered, so it shares the code of NotAVantle and adds its
  // words and status.
  if (error.kind == VantleError::Kind::Refused)
    return core::CoreError{"not_a_vantle", not_a_vantle, error.message, error.status};
  return core::coded_error("vantle_unreachable", fmt::format("Nothing answered at {}.", where));
}

std::optional<std::string> fingerprint_of_parts(std::span<const std::optional<std::string>> parts) {
  std::string joined;
  bool any = false;
  for (const auto& part : parts) {
    if (!part) continue;
    // Tests any, not joined, so an empty first part keeps its separator: "" and "Den" give "|Den",
    // absent and "Den" give "Den".
    if (any) joined += '|';
    joined += *part;
    any = true;
  }
  if (!any) return std::nullopt;
  return platform::crypto::sha256_hex(joined);
}

std::optional<std::string> identity_fingerprint(const VantleInfo& info) {
  const std::array<std::optional<std::string>, 2> parts{info.model, info.name};
  return fingerprint_of_parts(parts);
}

}  // namespace quorvel::vantle
