/*
 * Loads and saves the JSON settings record. Reading turns a missing, unreadable or malformed file
 * into the default record, while writing reports a failure as text. A save fills a temporary file
 * beside the real one, flushes it and renames it over the old one, so a write that fails partway
 * leaves the earlier settings in place. Parsing and writing share one set of key names, and the
 * record in memory changes only after a save has succeeded.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "json/strict_json.hpp"
#include "log.hpp"

namespace quorvel::app {
namespace {

namespace json = platform::json;

constexpr std::string_view kBackground = "background";
constexpr std::string_view kQuietStart = "quietStart";
constexpr std::string_view kQuietEnd = "quietEnd";

// The result has two layers: an error text for a value that cannot be used, and an empty optional
// when `optional_i64` reports no value. The range is tested before the cast because narrowing
// would wrap: 65536 would silently become 0.
std::expected<std::optional<std::uint16_t>, std::string> quiet_value(const json::StrictObject& o,
                                                                     std::string_view key) {
  auto value = o.optional_i64(key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  if (**value < 0 || **value > 65535) {
    return std::unexpected(fmt::format("`{}` is not a number from 0 to 65535", key));
  }
  return static_cast<std::uint16_t>(**value);
}

std::string errno_text(int error) {
  return std::strerror(error);
}

// Reads the whole file; the error is errno.
std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Makes the missing folders of `folder`, each with mode 0700.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  // Climbs from the folder towards the root and collects what stat cannot reach, deepest first.
  // With only /a present, /a/b/c gives /a/b/c, then /a/b. The root is its own parent, so the check
  // below stops the climb there.
  for (auto p = folder; !p.empty() && ::stat(p.c_str(), &st) != 0; p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Walks the list backwards, since mkdir needs the parent to exist. EEXIST is accepted because
  // something else may have made the folder since the stat.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(
          fmt::format("could not create {}: {}", it->string(), errno_text(errno)));
    }
  }
  // EEXIST also comes back when the name belongs to a file, so the end result is tested here.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(fmt::format("{} is not a folder", folder.string()));
  }
  return {};
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal before any byte was written; the same bytes are tried again. A short write is
      // handled below by dropping only the part that went out.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes a new private file and flushes it to disk. A symbolic link in its place is refused.
std::expected<void, std::string> write_private(const std::filesystem::path& path,
                                               std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("could not write {}: {}", path.string(), errno_text(errno)));
  }
  // An emptied file that was there before keeps its mode unless told.
  bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  // Taken before close can change errno, and meaningful only when `written` is false. A failing
  // close counts as a failed write too, but does not hide an earlier error.
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (!written) {
    return std::unexpected(fmt::format("could not write {}: {}", path.string(), errno_text(error)));
  }
  return {};
}

}  // namespace

std::expected<Stored, std::string> parse_stored(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return std::unexpected(document.error());
  auto object = json::StrictObject::from(*document);
  if (!object) return std::unexpected(object.error());
  Stored stored;
  // An absent key gives false, but one bad field rejects the whole record.
  auto background = object->bool_or(kBackground, false);
  if (!background) return std::unexpected(background.error());
  stored.background = *background;
  auto start = quiet_value(*object, kQuietStart);
  if (!start) return std::unexpected(start.error());
  stored.quiet_start = *start;
  auto end = quiet_value(*object, kQuietEnd);
  if (!end) return std::unexpected(end.error());
  stored.quiet_end = *end;
  return stored;
}

std::string stored_text(const Stored& stored) {
  nlohmann::ordered_json out;
  out[std::string(kBackground)] = stored.background;
  // An unset bound is left out rather than written as null, so it reads back as unset.
  if (stored.quiet_start) out[std::string(kQuietStart)] = *stored.quiet_start;
  if (stored.quiet_end) out[std::string(kQuietEnd)] = *stored.quiet_end;
  return out.dump(2);
}

Stored read_stored(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) {
    // No file yet is the normal first start and is not logged.
    if (text.error() != ENOENT) {
      app_log("app", fmt::format("{} could not be read ({}); the default settings are used",
                                 kSettingsFileName, errno_text(text.error())));
    }
    return Stored{};
  }
  auto stored = parse_stored(*text);
  if (!stored) {
    app_log("app", fmt::format("{} is not usable ({}); the default settings are used",
                               kSettingsFileName, stored.error()));
    return Stored{};
  }
  return *stored;
}

std::expected<void, std::string> write_stored(const std::filesystem::path& path,
                                              const Stored& stored) {
  if (auto made = make_private_folders(path.parent_path()); !made) return made;
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto written = write_private(tmp, stored_text(stored));
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) {
    written =
        std::unexpected(fmt::format("could not replace {}: {}", path.string(), errno_text(errno)));
  }
  // Covers a failed write and a failed rename. The error text is already built, so errno may
  // change here.
  if (!written) ::unlink(tmp.c_str());
  return written;
}

std::expected<void, std::string> Settings::save_background(bool value) {
  // Held through the disk write: two saves would otherwise share the same temporary file, and one
  // could overwrite the other's change. Readers of the settings wait meanwhile.
  std::lock_guard lock(mutex);
  Stored next = stored;
  next.background = value;
  auto saved = write_stored(path, next);
  if (saved) stored = next;
  return saved;
}

}  // namespace quorvel::app
