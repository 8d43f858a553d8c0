// The account's library as the cloud lists it: teams, their games, the games' channels and
// builds. Read afresh by every user and never stored.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud_error.hpp"
#include "json/strict_json.hpp"

namespace quorvel::cloud {

class CloudClient;

struct LibraryBuild {
  std::string id;
  std::string versionName;
  std::int64_t versionCode = 0;
  std::string sha256;
  std::int64_t size = 0;
  std::optional<std::string> signingCertSha256;
  std::optional<std::string> pieceModel;
  friend bool operator==(const LibraryBuild&, const LibraryBuild&) = default;
};

// Inside VantleGame, the key "status" holds an object whose own "status" holds the word.
struct VantleGameStatus {
  std::string status;
  friend bool operator==(const VantleGameStatus&, const VantleGameStatus&) = default;
};

// The game's state on a Vantle as the cloud records it.
struct VantleGame {
  std::optional<std::string> channelSlug;
  std::optional<std::string> headBuildId;
  VantleGameStatus status;
  friend bool operator==(const VantleGame&, const VantleGame&) = default;
};

struct LibraryChannel {
  std::string name;  // "" when absent
  std::string slug;
  bool isDefault = false;
  std::optional<LibraryBuild> latestBuild;
  std::optional<std::vector<LibraryBuild>> modelBuilds;
  friend bool operator==(const LibraryChannel&, const LibraryChannel&) = default;
};

struct LibraryApp {
  std::string id;
  std::string name;      // "" when absent
  std::string slug;      // "" when absent
  std::string platform;  // exactly "web" marks a web game
  std::string packageName;
  std::optional<VantleGame> vantle;
  std::vector<LibraryChannel> channels;
  friend bool operator==(const LibraryApp&, const LibraryApp&) = default;
};

struct LibraryTeam {
  std::vector<LibraryApp> apps;
  friend bool operator==(const LibraryTeam&, const LibraryTeam&) = default;
};

struct Library {
  std::vector<LibraryTeam> teams;
  friend bool operator==(const Library&, const Library&) = default;
};

// Whole answers, by the strict rules of cloud records.
platform::json::Result<Library> decode_library(std::string_view text);
platform::json::Result<LibraryBuild> decode_library_build(std::string_view text);
// A build inside a record that is already being read (a job claim's build).
platform::json::Result<LibraryBuild> read_library_build(const platform::json::StrictObject& object);

// "v1/me/library", or "v1/me/library?vantle=" with the percent-encoded cloud Vantle id.
std::string library_path(const std::optional<std::string>& vantle_id = std::nullopt);

// An authorised GET of `path`, decoded as a Library.
boost::asio::awaitable<std::expected<Library, CloudError>> request_library(
    std::shared_ptr<CloudClient> client, std::string path);

// Every game once (the first of each id), teams in order and games in order within a team. The
// pointers point into `library`.
std::vector<const LibraryApp*> index_library_apps(const Library& library);

// The first game of index_library_apps with exactly this id, or nullptr.
const LibraryApp* find_library_app(const Library& library, std::string_view app_id);

}  // namespace quorvel::cloud
