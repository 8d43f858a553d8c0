#include "desktop_support.hpp"

#include <glib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "temp_dir.hpp"

namespace quorvel::platform::desktop_test {

using namespace std::chrono_literals;

namespace {

fs::path g_root;

// Temporary home and XDG folders for the whole process, set before anything reads them, with no
// system folders, no desktop session and no bus to talk to.
class TemporaryDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    temp_ = std::make_unique<::quorvel::testing::TempDir>("quorvel-facilities");
    g_root = temp_->path();
    for (const char* sub : {"home", "config", "data", "system/data", "system/config"}) {
      fs::create_directories(g_root / sub);
    }
    setenv("HOME", (g_root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (g_root / "system/data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (g_root / "system/config").c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (g_root / "no-bus").string()).c_str(), 1);
    setenv("GIO_USE_VFS", "local", 1);
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override { temp_.reset(); }

 private:
  std::unique_ptr<::quorvel::testing::TempDir> temp_;
};

const auto* const g_desktop = ::testing::AddGlobalTestEnvironment(new TemporaryDesktop);

}  // namespace

const fs::path& root() {
  return g_root;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

fs::path autostart_entry() {
  return root() / "config/autostart" / kEntryName;
}

fs::path link_entry() {
  return root() / "data/applications" / kEntryName;
}

std::optional<std::string> entry_string(const fs::path& path, const char* key) {
  g_autoptr(GKeyFile) file = g_key_file_new();
  if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) return {};
  g_autofree char* value = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, key, nullptr);
  if (!value) return {};
  return std::string(value);
}

// The arguments that the entry's Exec line runs, as the desktop derives them: string escapes
// undone by the key-file reader, then the field codes ("%%" a literal "%", `uri` for "%u"),
// then the shell-style quoting. Nothing when the line does not parse.
std::optional<Args> exec_argv(const fs::path& entry, const std::string& uri) {
  auto exec = entry_string(entry, "Exec");
  if (!exec) return {};
  std::string expanded;
  for (std::size_t i = 0; i < exec->size(); ++i) {
    if ((*exec)[i] != '%') {
      expanded += (*exec)[i];
      continue;
    }
    if (++i == exec->size()) return {};
    if ((*exec)[i] == '%') {
      expanded += '%';
    } else if ((*exec)[i] == 'u') {
      g_autofree char* quoted = g_shell_quote(uri.c_str());
      expanded += quoted;
    } else {
      return {};
    }
  }
  int argc = 0;
  char** argv = nullptr;
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) return {};
  Args out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

// Runs the probe in a fresh process, which reads the temporary folders anew.
ProbeResult probe(const std::string& command, const std::string& argument) {
  const char* argv[] = {QUORVEL_FACILITIES_PROBE, command.c_str(), argument.c_str(), nullptr};
  g_autofree char* out = nullptr;
  int wait_status = 0;
  ProbeResult result;
  if (g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                   &out, nullptr, &wait_status, nullptr)) {
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = out ? out : "";
    while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  }
  return result;
}

// A program at `path` that writes its $0 and arguments, one a line, to `record`.
void make_recorder(const fs::path& path, const fs::path& record) {
  fs::path tmp = record;
  tmp += ".tmp";
  write_file(path,
             "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
             "done; } > '" +
                 tmp.string() + "' && mv '" + tmp.string() + "' '" + record.string() + "'\n");
  fs::permissions(path, fs::perms::owner_all);
}

std::optional<Args> wait_record(const fs::path& record) {
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
  if (!fs::exists(record)) return {};
  Args lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

autostart::Autostart autostart_for(const std::string& executable) {
  return autostart::Autostart(kId, "Quorvel", executable, {"--background"});
}

}  // namespace quorvel::platform::desktop_test
