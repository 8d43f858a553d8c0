// The user's settings: "settings.json" in the configuration folder, read once at start, and the
// `Settings` state that holds them in memory behind a plain lock. Only the background setting
// is ever changed by the program; the quiet hours are set by editing the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::app {

inline constexpr std::string_view kSettingsFileName = "settings.json";

struct Stored {
  bool background = false;
  std::optional<std::uint16_t> quiet_start;  // minutes after local midnight
  std::optional<std::uint16_t> quiet_end;

  bool operator==(const Stored&) const = default;
};

// The file's text read strictly: one JSON object; "background" true or false, "quietStart" and
// "quietEnd" null or a whole number from 0 to 65535, each optional; other keys ignored. A key
// given twice anywhere, another type or range, or anything after the object fails the whole
// text. The error names the fault without quoting the file.
std::expected<Stored, std::string> parse_stored(std::string_view text);

// The file's text: two-space indent, keys in the order background, quietStart, quietEnd, a
// quiet value that is none left out, no newline at the end.
std::string stored_text(const Stored& stored);

// The record at start: the defaults when the file is missing, and also (with one log line)
// when it cannot be read or is not usable. The file is never changed here.
Stored read_stored(const std::filesystem::path& path);

// Replaces the file privately and atomically: the folder made (mode 0700) when missing, the
// text written to "settings.json.tmp" beside it (mode 0600) and flushed to disk, then renamed
// over the file. A folder in the file's place is never replaced. On failure the temporary file
// is removed and the error says which step failed.
std::expected<void, std::string> write_stored(const std::filesystem::path& path,
                                              const Stored& stored);

// The managed state `Settings`.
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
  // Saves the record with this background value, the lock held across the write and the
  // rename; the value in memory changes only once the file is saved.
  std::expected<void, std::string> save_background(bool value);
};

}  // namespace quorvel::app
