// The desktop that the tests of the start-at-login and deep-link facilities run against:
// temporary home and XDG folders for the whole process, and their entries read back the way the
// desktop reads them (GLib's key-file and shell-quote parsers for the Exec line, GIO in a fresh
// process for the link handler, since GIO reads the XDG folders once per process).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autostart/autostart.hpp"

namespace quorvel::platform::desktop_test {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

inline constexpr const char* kId = "app.quorvel.desktop";
inline constexpr const char* kEntryName = "app.quorvel.desktop.desktop";

// The temporary folder that holds "home", "config", "data" and the system folders.
const fs::path& root();

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& text);
fs::path autostart_entry();
fs::path link_entry();
std::optional<std::string> entry_string(const fs::path& path, const char* key);

// The arguments that the entry's Exec line runs, as the desktop derives them: string escapes
// undone by the key-file reader, then the field codes ("%%" a literal "%", `uri` for "%u"),
// then the shell-style quoting. Nothing when the line does not parse.
std::optional<Args> exec_argv(const fs::path& entry, const std::string& uri = "");

struct ProbeResult {
  int status = -1;
  std::string out;
};

// Runs the probe in a fresh process, which reads the temporary folders anew.
ProbeResult probe(const std::string& command, const std::string& argument);

// A program at `path` that writes its $0 and arguments, one a line, to `record`.
void make_recorder(const fs::path& path, const fs::path& record);
std::optional<Args> wait_record(const fs::path& record);

autostart::Autostart autostart_for(const std::string& executable);

class Facilities : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ignored;
    for (const char* sub : {"config/autostart", "config/mimeapps.list", "data/applications",
                            "programs", "record.txt"}) {
      fs::remove_all(root() / sub, ignored);
    }
  }
};

}  // namespace quorvel::platform::desktop_test
