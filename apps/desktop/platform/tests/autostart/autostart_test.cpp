/*
 * Checks the start-at-login entry by changing files and environment variables and asking the
 * facility what it makes of them. Each test begins with the entry's folder removed by the shared
 * fixture. What enable() writes is read back through GLib's key-file reader, while hand-written
 * entries test is_enabled() from the other side. State passes between calls through the file on
 * disk, so a facility built anew sees what an earlier one wrote.
 */
#include "autostart/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop_support.hpp"
#include "env.hpp"

namespace quorvel::platform {
namespace {

using namespace desktop_test;
using Autostart = Facilities;

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  auto facility = autostart_for("/opt/quorvel/quorvel");
  EXPECT_EQ(facility.is_enabled(), false);
  EXPECT_TRUE(facility.disable());  // nothing to remove

  ASSERT_TRUE(facility.enable());
  EXPECT_EQ(facility.entry_path(), autostart_entry());
  EXPECT_EQ(entry_string(autostart_entry(), "Type"), "Application");
  EXPECT_EQ(entry_string(autostart_entry(), "Name"), "Quorvel");
  EXPECT_EQ(entry_string(autostart_entry(), "X-GNOME-Autostart-enabled"), "true");
  EXPECT_EQ(exec_argv(autostart_entry()), (Args{"/opt/quorvel/quorvel", "--background"}));
  EXPECT_FALSE(fs::exists(autostart_entry().string() + ".tmp"));
  // Masking keeps the others-read bit alone, so any mode with that bit passes.
  EXPECT_EQ(fs::status(autostart_entry()).permissions() & fs::perms::others_read,
            fs::perms::others_read);
  EXPECT_EQ(facility.is_enabled(), true);
  // Enabling twice is not an error and leaves the entry on.
  EXPECT_TRUE(facility.enable());
  EXPECT_EQ(facility.is_enabled(), true);

  ASSERT_TRUE(facility.disable());
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(facility.is_enabled(), false);
  EXPECT_TRUE(facility.disable());
}

TEST_F(Autostart, AnEntryTurnedOffByTheDesktopCountsAsOff) {
  struct Case {
    std::string text;
    bool enabled;
  };
  const std::string head = "[Desktop Entry]\nType=Application\nName=Quorvel\nExec=/q\n";
  // A missing key leaves the entry on; Hidden=true or X-GNOME-Autostart-enabled=false turns it
  // off, and a file without the [Desktop Entry] group is off as well.
  for (const auto& c : std::vector<Case>{
           {head, true},
           {head + "X-GNOME-Autostart-enabled=true\n", true},
           {head + "X-GNOME-Autostart-enabled=false\n", false},
           {head + "Hidden=true\n", false},
           {head + "Hidden=false\nX-GNOME-Autostart-enabled=true\n", true},
           {head + "Hidden=maybe\n", true},  // not a boolean: the desktop ignores it
           {"[Other Group]\nExec=/q\n", false},
           {"this is not a desktop entry\n", false},
       }) {
    SCOPED_TRACE(c.text);
    write_file(autostart_entry(), c.text);
    EXPECT_EQ(autostart_for("/q").is_enabled(), c.enabled);
  }
  // Turning it on replaces an entry that was turned off.
  write_file(autostart_entry(), head + "Hidden=true\n");
  ASSERT_TRUE(autostart_for("/q").enable());
  EXPECT_EQ(autostart_for("/q").is_enabled(), true);
}

TEST_F(Autostart, LiesInXdgConfigHomeOnlyWhenItIsAbsolute) {
  struct Case {
    std::optional<std::string> config_home;
    fs::path expected;
  };
  fs::path elsewhere = root() / "elsewhere";
  for (const auto& c : std::vector<Case>{
           {elsewhere.string(), elsewhere / "autostart" / kEntryName},
           {std::nullopt, root() / "home/.config/autostart" / kEntryName},
           {"", root() / "home/.config/autostart" / kEntryName},
           {"relative/config", root() / "home/.config/autostart" / kEntryName},
       }) {
    ::quorvel::testing::EnvOverride env{{"XDG_CONFIG_HOME", c.config_home}};
    // The facility is built while the override is in force. With relative/config the path falls
    // back to .config under HOME.
    EXPECT_EQ(autostart_for("/q").entry_path(), c.expected);
  }
}

TEST_F(Autostart, FailuresAreAnsweredAndLeaveNoTemporaryFile) {
  // The entry's place is taken by a folder that is not empty: neither rename nor removal works.
  write_file(autostart_entry() / "something", "");
  // write_file creates parent folders, so the entry path itself is now a folder holding one file.
  EXPECT_FALSE(autostart_for("/q").enable());
  EXPECT_FALSE(fs::exists(autostart_entry().string() + ".tmp"));
  EXPECT_FALSE(autostart_for("/q").disable());
  // The folder has to go before a plain file can take its name.
  fs::remove_all(root() / "config/autostart");

  // The autostart folder cannot be made.
  write_file(root() / "config/autostart", "a file, not a folder");
  EXPECT_FALSE(autostart_for("/q").enable());
  EXPECT_FALSE(autostart_for("/q").is_enabled());  // cannot tell
}

}  // namespace
}  // namespace quorvel::platform
