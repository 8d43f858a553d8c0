// The shape of the constant data that quorvel-gen writes (generated_context_data.cpp).
// Private to quorvel_generated: the program reads it through app_context.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "generated/app_context.hpp"

namespace quorvel::app::gen {

// One resolved grant: a command, its context and its window patterns. A remote grant's
// pattern text holds "{site}", replaced by the effective site origin at run time.
struct GrantData {
  std::string_view command;
  bool local;
  std::string_view remote_pattern;  // empty for a local grant
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

struct GeneratedData {
  std::string_view product_name;
  std::string_view version;
  std::uint32_t version_major, version_minor, version_patch;
  std::string_view identifier;
  std::string_view description;
  std::string_view package_name;
  std::span<const std::string_view> authors;
  std::string_view csp;
  bool freeze_prototype;
  bool with_global;
  std::span<const std::string_view> capabilities;
  std::span<const GrantData> grants;
  // Built-in deployment values (already checked by the generator).
  std::string_view site_origin, api_origin, download_origin, updater_pubkey;
  std::span<const std::string_view> deep_link_schemes;
  std::span<const std::string_view> updater_endpoint_templates;  // "{download}/..."
  std::span<const std::uint8_t> icon_rgba;
  std::span<const AssetRecord> assets;
  std::span<const std::string_view> all_page_digests;
  std::string_view page_init_script;
  std::string_view bridge_relay_script;
};

extern const GeneratedData kData;

}  // namespace quorvel::app::gen
