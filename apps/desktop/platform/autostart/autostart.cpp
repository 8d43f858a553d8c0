/*
 * Turns starting at login on and off by writing or deleting one desktop entry in the user's
 * autostart folder, and reads that entry to tell the current state. The file is the only record:
 * each operation works out its path anew and nothing is remembered, so changes made by other
 * programs are seen.
 */
#include "autostart/autostart.hpp"

#include <glib.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "desktop_entry/desktop_entry.hpp"

namespace quorvel::platform::autostart {

namespace entry = desktop_entry;

Autostart::Autostart(std::string application_id, std::string name, std::string executable,
                     std::vector<std::string> launch_args)
    : application_id_(std::move(application_id)),
      name_(std::move(name)),
      executable_(std::move(executable)),
      launch_args_(std::move(launch_args)) {}

std::expected<std::filesystem::path, std::string> Autostart::entry_path() const {
  auto config = entry::user_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  return *config / "autostart" / (application_id_ + ".desktop");
}

std::expected<void, std::string> Autostart::enable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::vector<std::string> argv{executable_};
  argv.insert(argv.end(), launch_args_.begin(), launch_args_.end());
  auto exec = entry::exec_value(argv);
  if (!exec) return std::unexpected(exec.error());
  const std::pair<std::string, std::string> keys[] = {
      {"Type", "Application"},
      {"Name", entry::escape_string(name_)},
      {"Exec", *exec},
      {"X-GNOME-Autostart-enabled", "true"},
  };
  return entry::write_entry(*path, entry::entry_text(keys));
}

std::expected<void, std::string> Autostart::disable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A file that is already gone sets no error, so turning autostart off twice succeeds.
  std::filesystem::remove(*path, ec);
  if (ec)
    return std::unexpected(fmt::format("could not remove {}: {}", path->string(), ec.message()));
  return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_file(file, path->c_str(), G_KEY_FILE_NONE, &error)) {
    // No file simply means off, and so does one that cannot be parsed as a key file. Other read
    // failures, such as missing permission, are reported rather than passed off as an answer.
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) return false;
    if (error->domain == G_KEY_FILE_ERROR) return false;
    return std::unexpected(fmt::format("could not read {}: {}", path->string(), error->message));
  }
  const char* group = G_KEY_FILE_DESKTOP_GROUP;
  if (!g_key_file_has_group(file, group)) return false;
  // A key that is absent or not a boolean leaves the entry on, as the desktop reads it.
  auto flag = [&](const char* key, bool absent) {
    g_autoptr(GError) ignored = nullptr;
    // GLib returns FALSE both for a stored false and for a failed read; only the error tells them
    // apart, so it decides when the fallback is used.
    gboolean value = g_key_file_get_boolean(file, group, key, &ignored);
    return ignored ? absent : static_cast<bool>(value);
  };
  // Hidden=true marks a desktop entry as deleted, so it wins over the enabled key.
  return !flag(G_KEY_FILE_DESKTOP_KEY_HIDDEN, false) && flag("X-GNOME-Autostart-enabled", true);
}

}  // namespace quorvel::platform::autostart
