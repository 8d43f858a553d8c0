/*
 * Checks that paths and text survive the trip into a desktop entry file and back. Paths go in
 * through the autostart facility and come out through exec_argv, which undoes key-file escapes,
 * field codes and shell quoting in that order; plain values go through escape_string and
 * entry_text directly. A path that cannot be carried must be refused with no file left.
 */
#include "desktop_entry/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop_support.hpp"

namespace quorvel::platform {
namespace {

using namespace desktop_test;
using DesktopEntry = Facilities;

TEST_F(DesktopEntry, AnOddInstallPathRunsExactlyThatProgramWithItsArguments) {
  struct Case {
    std::string path;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"/opt/quorvel/quorvel", true},
           {"/opt/my apps/quorvel", true},
           {"/opt/say \"hi\"/quorvel", true},
           {"/opt/it's/quorvel", true},
           {"/opt/$HOME/quorvel", true},
           {"/opt/`id`/$(id)/quorvel", true},
           {"/opt/100%/quorvel", true},
           {"/opt/%u %f %%/quorvel", true},
           {"/opt/back\\slash/quorvel", true},
           {"/opt/\\$x\\\"\\`/quorvel", true},
           {"/opt/a;b|c&d>e<f~g*h?i#j(k)/quorvel", true},
           {"/opt/ünï cödé/quorvel", true},
           {" starts with a blank", true},
           {"/opt/new\nline/quorvel", false},
           {"/opt/new\nExec=/bin/sh/quorvel", false},
           {"/opt/tab\there/quorvel", false},
           {"/opt/return\r/quorvel", false},
           {"/opt/bell\x07/quorvel", false},
           {"/opt/del\x7f/quorvel", false},
           {"/opt/\xc2\x85/quorvel", false},  // a control character beyond ASCII
           {"/opt/\xff\xfe/quorvel", false},  // not UTF-8
           {"/opt/a=b/quorvel", false},       // a program path may not hold "="
           {"", false},
       }) {
    SCOPED_TRACE(c.path);
    // Without this, the file of the previous accepted case would still be there when a refused
    // case checks that none exists.
    fs::remove(autostart_entry());
    auto enabled = autostart_for(c.path).enable();
    EXPECT_EQ(enabled.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_FALSE(fs::exists(autostart_entry()));
      continue;
    }
    // For /opt/100%/quorvel the Exec line needs %% for the percent sign; a lone % before the slash
    // would make exec_argv return nothing.
    EXPECT_EQ(exec_argv(autostart_entry()), (Args{c.path, "--background"}))
        << entry_string(autostart_entry(), "Exec").value_or("(no Exec)");
  }
}

TEST_F(DesktopEntry, StringValuesReadBackUnchanged) {
  for (std::string value : {"Quorvel", " leading blank", "back\\slash", "two\nlines", "a\ttab",
                            "\\n is not a newline"}) {
    fs::path path = root() / "programs/name.desktop";
    const std::pair<std::string, std::string> keys[] = {
        {"Name", desktop_entry::escape_string(value)}};
    // escape_string has to double the backslash in the last value, or the reader would turn it and
    // the n into a line break.
    write_file(path, desktop_entry::entry_text(keys));
    EXPECT_EQ(entry_string(path, "Name"), value);
  }
}

}  // namespace
}  // namespace quorvel::platform
