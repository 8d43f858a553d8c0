// A Secret Service on the test's own session bus, its keyring in the test's own home.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::gui {

inline bool start_keyring(const std::filesystem::path& root) {
  auto run = root / "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  std::string command = "env HOME='" + (root / "home").string() + "' XDG_DATA_HOME='" +
                        (root / "data").string() + "' XDG_RUNTIME_DIR='" + run.string() +
                        "' sh -c 'echo -n test | gnome-keyring-daemon --daemonize --unlock "
                        "--components=secrets' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace quorvel::gui
