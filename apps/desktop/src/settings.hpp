// The `Settings` state: the stored settings record behind a plain lock. Until "settings.json"
// is read, a start uses the default record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

namespace quorvel::app {

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Stored {
  bool background = false;
  std::optional<std::uint32_t> quiet_start;
  std::optional<std::uint32_t> quiet_end;
};

struct Settings {
  Settings(std::filesystem::path path_, Stored stored_) : path(std::move(path_)), stored(stored_) {}

  const std::filesystem::path path;
  std::mutex mutex;
  Stored stored;

  bool background() {
    std::lock_guard lock(mutex);
    return stored.background;
  }
  Stored snapshot() {
    std::lock_guard lock(mutex);
    return stored;
  }
};

}  // namespace quorvel::app
