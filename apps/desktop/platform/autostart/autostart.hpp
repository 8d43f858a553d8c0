// The start-at-login facility: the desktop's autostart entry
// ($XDG_CONFIG_HOME/autostart/<application id>.desktop) that starts the program at login with
// its launch arguments.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::platform::autostart {

class Autostart {
 public:
  // `executable` is the program as resolved at start-up; `launch_args` follow it in the entry.
  Autostart(std::string application_id, std::string name, std::string executable,
            std::vector<std::string> launch_args);

  // Writes the entry (replacing any, a disabled one included).
  std::expected<void, std::string> enable() const;
  // Removes the entry; no entry counts as success.
  std::expected<void, std::string> disable() const;
  // Whether the entry is there and not turned off (Hidden=true or
  // X-GNOME-Autostart-enabled=false). A file that is no desktop entry starts nothing: false.
  std::expected<bool, std::string> is_enabled() const;

  // Where the entry lies; read anew at each call.
  std::expected<std::filesystem::path, std::string> entry_path() const;

 private:
  std::string application_id_;
  std::string name_;
  std::string executable_;
  std::vector<std::string> launch_args_;
};

}  // namespace quorvel::platform::autostart
