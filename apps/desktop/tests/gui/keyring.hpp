// A Secret Service on the test's own session bus, its keyring in the test's own home.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace quorvel::gui {

inline bool start_keyring(const std::filesystem::path& root) {
  auto run = root / "run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  std::string command = "env HOME='" + (root / "home").string() + "' XDG_DATA_HOME='" +
                        (root / "data").string() + "' XDG_RUNTIME_DIR='" + run.string() +
                        "' sh -c 'echo -n test | gnome-keyring-daemon --daemonize --unlock "
                        "--components=secrets' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // The daemon takes its bus name a moment after it daemonizes. A call to the Secret Service
  // before then would have the bus start another daemon, in the real home, whose keyring is
  // locked; NameHasOwner asks without starting anything.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    FILE* out = ::popen(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null",
        "r");
    if (!out) return false;
    char answer[64] = {};
    const bool read = std::fgets(answer, sizeof answer, out) != nullptr;
    ::pclose(out);
    if (read && std::string(answer).find("true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace quorvel::gui
