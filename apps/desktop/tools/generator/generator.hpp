// quorvel-gen: turns the configuration folder and the built-in page into constant C++ data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::gen {

struct Asset {
  std::string key;           // "/index.html"
  std::string content_type;  // "text/html; charset=utf-8"
  std::vector<std::uint8_t> compressed;
  std::size_t plain_size = 0;
  std::vector<std::string> inline_script_digests;
};

struct Grant {
  std::string command;
  bool local = false;
  std::string remote_pattern;  // with "{site}"
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct Output {
  std::string product_name, version, identifier, description, package_name;
  std::uint32_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> authors;
  std::string csp;
  bool freeze_prototype = false;
  bool with_global = false;
  std::vector<std::string> capabilities;
  std::vector<Grant> grants;
  std::string site, api, download, pubkey;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::vector<std::uint8_t> icon;
  std::vector<Asset> assets;
  std::vector<std::string> all_page_digests;
  std::string page_js, relay_js;
};

// The product mark on a transparent ground: 32 x 32 pixels of 8-bit RGBA, rows from the top.
std::vector<std::uint8_t> draw_icon();

// The C++ source that defines quorvel::app::gen::kData.
std::string emit_source(const Output& out);

}  // namespace quorvel::gen
