// The start-at-login and deep-link entries, read back the way the desktop reads them: GLib's
// key-file and shell-quote parsers for the Exec line, and GIO in a fresh process for the link
// handler (GIO reads the XDG folders once per process).
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "autostart/autostart.hpp"
#include "deeplink/deeplink.hpp"
#include "desktop_entry/desktop_entry.hpp"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kId = "app.quorvel.desktop";
// The id followed by the .desktop suffix. The id itself ends in "desktop", hence the doubled word.
constexpr const char* kEntryName = "app.quorvel.desktop.desktop";

// Empty until the environment's SetUp has run, so paths may be built from it only inside tests and
// fixtures, not in static initialisers.
fs::path g_root;

// Temporary home and XDG folders for the whole process, set before anything reads them, with no
// system folders, no desktop session and no bus to talk to.
class TemporaryDesktop : public ::testing::Environment {
 public:
  // Runs once, before the first test. The order matters for GIO and GLib, which keep the folders
  // they first read for the life of the process.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quorvel-facilities-XXXXXX";
    // A failure returns from SetUp before g_root or any variable is set, and googletest then runs
    // no tests.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    g_root = pattern;
    for (const char* sub : {"home", "config", "data", "system/data", "system/config"}) {
      fs::create_directories(g_root / sub);
    }
    // The last argument, 1, overwrites a value inherited from the developer's session; with 0 the
    // real home folder would stay in use.
    setenv("HOME", (g_root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (g_root / "system/data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (g_root / "system/config").c_str(), 1);
    // Nothing creates this socket, so a connection attempt fails instead of reaching the session
    // bus of the person running the tests.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (g_root / "no-bus").string()).c_str(), 1);
    // Keeps GIO on its built-in local file access, with no need for a virtual file system service.
    setenv("GIO_USE_VFS", "local", 1);
    // GIO also looks for mimeapps.list files named after the current desktop; with the variable
    // unset, only the plain name counts.
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override {
    // The error_code overload does not throw for a file that cannot be removed, so a leftover does
    // not disturb the end of the run.
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
  }
};

// The initialiser registers the environment before main runs the tests. googletest owns the object
// from then on and deletes it, so this pointer must not be deleted.
const auto* const g_desktop = ::testing::AddGlobalTestEnvironment(new TemporaryDesktop);

// Sets or unsets one environment variable for a scope.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive this object; a string literal
  // does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because a later setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // A variable that did not exist before has no old_ value, so it is unset again and not left
  // behind as an empty one.
  ~ScopedEnv() { set(old_); }

 private:
  // No value and an empty value differ here: the first removes the variable, the second sets it to
  // an empty string.
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string, so callers that care about existence have
// to check it themselves.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Opening truncates an existing file, and the temporary stream closes at the end of the
  // statement, so the text is readable as soon as this returns.
  std::ofstream(path) << text;
}

fs::path autostart_entry() {
  return g_root / "config/autostart" / kEntryName;
}

fs::path link_entry() {
  return g_root / "data/applications" / kEntryName;
}

// Gives nothing when the file does not parse, when the [Desktop Entry] group or the key is
// missing, or when the value holds an invalid escape. Both GLib objects are released on every
// return path.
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
std::optional<Args> exec_argv(const fs::path& entry, const std::string& uri = "") {
  auto exec = entry_string(entry, "Exec");
  if (!exec) return {};
  std::string expanded;
  // One pass over the unescaped text: "/a%%b %u" with the link x:y becomes "/a%b 'x:y'", which the
  // shell parser then splits into two arguments.
  for (std::size_t i = 0; i < exec->size(); ++i) {
    if ((*exec)[i] != '%') {
      expanded += (*exec)[i];
      continue;
    }
    // A % as the last character has no code after it, so the whole line is refused.
    if (++i == exec->size()) return {};
    if ((*exec)[i] == '%') {
      expanded += '%';
    } else if ((*exec)[i] == 'u') {
      // Quoting keeps the link in one piece through the shell parser below, even with blanks, & or
      // $ in it. An empty uri becomes '', which parses to one empty argument.
      g_autofree char* quoted = g_shell_quote(uri.c_str());
      expanded += quoted;
    } else {
      // Other field codes make the line fail, so a path with an unescaped %f shows up as a
      // mismatch in the tests.
      return {};
    }
  }
  int argc = 0;
  char** argv = nullptr;
  // Fails on unbalanced quotes or a line without words. argv is not set in that case, so there is
  // nothing to free.
  if (!g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) return {};
  // Copies the strings, which the next call frees.
  Args out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

struct ProbeResult {
  // Stays at -1 when the probe could not be started or was ended by a signal; otherwise it is the
  // exit code, 0 for success.
  int status = -1;
  std::string out;
};

// Runs the probe in a fresh process, which reads the temporary folders anew.
ProbeResult probe(const std::string& command, const std::string& argument) {
  // GLib needs the closing null. G_SPAWN_DEFAULT does not search PATH, so the macro has to name
  // the program by its path.
  const char* argv[] = {QUORVEL_FACILITIES_PROBE, command.c_str(), argument.c_str(), nullptr};
  g_autofree char* out = nullptr;
  int wait_status = 0;
  ProbeResult result;
  // The null environment argument lets the child inherit this process's variables, and with them
  // the temporary folders. Its standard error is not captured and goes to the test's own.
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
  // The script writes here first and renames at the end, so the record appears only once it is
  // complete and wait_record cannot read half of it.
  fs::path tmp = record;
  tmp += ".tmp";
  // Both file names stand between single quotes in the script, so the record path must not contain
  // a single quote. The program's own path may, since the script sees it only as $0.
  write_file(path,
             "#!/bin/sh\n{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; "
             "done; } > '" +
                 tmp.string() + "' && mv '" + tmp.string() + "' '" + record.string() + "'\n");
  // Without the execute bit the script could not be launched, nor would GLib accept it as the
  // entry's program.
  fs::permissions(path, fs::perms::owner_all);
}

std::optional<Args> wait_record(const fs::path& record) {
  // Polls up to 200 times at 50 ms, about 10 seconds in all, and stops as soon as the file exists.
  for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(50ms);
  if (!fs::exists(record)) return {};
  Args lines;
  std::ifstream in(record);
  // The first line is the program's path, then one line per argument; an argument with a line
  // break in it would come back as two.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Facilities : public ::testing::Test {
 protected:
  // Removes what the tests write but keeps the base folders, since the environment creates those
  // only once.
  void SetUp() override {
    std::error_code ignored;
    for (const char* sub : {"config/autostart", "config/mimeapps.list", "data/applications",
                            "programs", "record.txt"}) {
      // Works for files and folders alike, which is needed because some tests put a plain file
      // where a folder belongs. Paths that do not exist are no error.
      fs::remove_all(g_root / sub, ignored);
    }
  }
};

using DesktopEntry = Facilities;
using Autostart = Facilities;
using DeepLink = Facilities;

// Each call builds a new facility, so a test that calls it twice shows that the state is in the
// file and not in the object.
autostart::Autostart autostart_for(const std::string& executable) {
  return autostart::Autostart(kId, "Quorvel", executable, {"--background"});
}

TEST_F(DesktopEntry, AnOddInstallPathRunsExactlyThatProgramWithItsArguments) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // Accepted paths hold characters that are special to the key file, the field codes or the shell
  // quoting and can be escaped. Refused ones hold control characters, invalid UTF-8 or an equals
  // sign, or are empty.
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
    // Clears the previous case's entry, so that a file found after a refusal can only come from
    // the refused call.
    fs::remove(autostart_entry());
    auto enabled = autostart_for(c.path).enable();
    EXPECT_EQ(enabled.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_FALSE(fs::exists(autostart_entry()));
      continue;
    }
    // Comparing whole argument lists also catches a path split at a blank: /opt/my apps/quorvel
    // would give three arguments instead of two.
    EXPECT_EQ(exec_argv(autostart_entry()), (Args{c.path, "--background"}))
        << entry_string(autostart_entry(), "Exec").value_or("(no Exec)");
  }
}

TEST_F(DesktopEntry, StringValuesReadBackUnchanged) {
  for (std::string value : {"Quorvel", " leading blank", "back\\slash", "two\nlines", "a\ttab",
                            "\\n is not a newline"}) {
    fs::path path = g_root / "programs/name.desktop";
    const std::pair<std::string, std::string> keys[] = {
        {"Name", desktop_entry::escape_string(value)}};
    // entry_text gets values that are already escaped; the reader in entry_string has to undo
    // exactly that. For the tab value, the escape \t must come back as one tab character.
    write_file(path, desktop_entry::entry_text(keys));
    EXPECT_EQ(entry_string(path, "Name"), value);
  }
}

TEST_F(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  auto facility = autostart_for("/opt/quorvel/quorvel");
  EXPECT_EQ(facility.is_enabled(), false);
  // Removing an entry that does not exist counts as success, both before the first enable and
  // after a disable.
  EXPECT_TRUE(facility.disable());  // nothing to remove

  ASSERT_TRUE(facility.enable());
  EXPECT_EQ(facility.entry_path(), autostart_entry());
  EXPECT_EQ(entry_string(autostart_entry(), "Type"), "Application");
  EXPECT_EQ(entry_string(autostart_entry(), "Name"), "Quorvel");
  EXPECT_EQ(entry_string(autostart_entry(), "X-GNOME-Autostart-enabled"), "true");
  EXPECT_EQ(exec_argv(autostart_entry()), (Args{"/opt/quorvel/quorvel", "--background"}));
  // No temporary sibling may remain next to the entry after a successful write.
  EXPECT_FALSE(fs::exists(autostart_entry().string() + ".tmp"));
  EXPECT_EQ(fs::status(autostart_entry()).permissions() & fs::perms::others_read,
            fs::perms::others_read);
  EXPECT_EQ(facility.is_enabled(), true);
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
  // Each text is a complete file, so a case is not affected by keys from the one before it.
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
  // enable() has to drop the old Hidden=true line as well; adding its own keys while keeping that
  // line would leave the entry off.
  ASSERT_TRUE(autostart_for("/q").enable());
  EXPECT_EQ(autostart_for("/q").is_enabled(), true);
}

TEST_F(Autostart, LiesInXdgConfigHomeOnlyWhenItIsAbsolute) {
  struct Case {
    std::optional<std::string> config_home;
    fs::path expected;
  };
  // This folder is not created, as the test only compares paths and writes nothing.
  fs::path elsewhere = g_root / "elsewhere";
  for (const auto& c : std::vector<Case>{
           {elsewhere.string(), elsewhere / "autostart" / kEntryName},
           {std::nullopt, g_root / "home/.config/autostart" / kEntryName},
           {"", g_root / "home/.config/autostart" / kEntryName},
           {"relative/config", g_root / "home/.config/autostart" / kEntryName},
       }) {
    // Restores the variable at the end of each round, so later tests find the temporary config
    // folder again.
    ScopedEnv env("XDG_CONFIG_HOME", c.config_home);
    EXPECT_EQ(autostart_for("/q").entry_path(), c.expected);
  }
}

TEST_F(Autostart, FailuresAreAnsweredAndLeaveNoTemporaryFile) {
  // The entry's place is taken by a folder that is not empty: neither rename nor removal works.
  write_file(autostart_entry() / "something", "");
  // The file inside keeps the folder from being replaced by a rename or deleted as an empty
  // folder.
  EXPECT_FALSE(autostart_for("/q").enable());
  EXPECT_FALSE(fs::exists(autostart_entry().string() + ".tmp"));
  EXPECT_FALSE(autostart_for("/q").disable());
  fs::remove_all(g_root / "config/autostart");

  // The autostart folder cannot be made.
  write_file(g_root / "config/autostart", "a file, not a folder");
  // A plain file cannot hold the entry, so writing must fail; the line after it shows that asking
  // for the state in this position does not report the entry as on.
  EXPECT_FALSE(autostart_for("/q").enable());
  EXPECT_FALSE(autostart_for("/q").is_enabled());  // cannot tell
}

TEST_F(DeepLink, TheDesktopHandsTheProgramItsLinks) {
  // An install folder full of characters a shell would act on.
  fs::path exe = g_root / "programs/odd \"dir\" $HOME `id` \\ 'x' ;&/quorvel";
  // The recorder is placed at the odd path itself, so the launch below succeeds only if every
  // quoting layer leads back to this exact file.
  make_recorder(exe, g_root / "record.txt");
  deeplink::DeepLink facility(kId, "Quorvel", exe.string());
  const std::vector<std::string> schemes{"quorvel", "quorvel-dev"};
  ASSERT_TRUE(facility.register_schemes(schemes)) << facility.register_schemes(schemes).error();

  EXPECT_EQ(facility.entry_path(), link_entry());
  EXPECT_EQ(entry_string(link_entry(), "MimeType"),
            "x-scheme-handler/quorvel;x-scheme-handler/quorvel-dev;");
  EXPECT_EQ(exec_argv(link_entry(), "quorvel://open"), (Args{exe.string(), "quorvel://open"}));
  // The handler is also recorded outside the entry: MimeType says what the program can open, this
  // line makes it the default.
  EXPECT_NE(read_file(g_root / "config/mimeapps.list")
                .find(std::string("x-scheme-handler/quorvel=") + kEntryName),
            std::string::npos);
  EXPECT_EQ(probe("default", "quorvel").out, kEntryName);
  EXPECT_EQ(probe("default", "quorvel-dev").out, kEntryName);

  const std::string link = "quorvel://game/abc123?x=$(id)&y=`id`;z";
  auto launched = probe("launch", link);
  ASSERT_EQ(launched.status, 0) << launched.out;
  // The link holds $(id), backquotes, & and a semicolon. It must arrive as one unchanged argument,
  // which it would not if a shell had interpreted it.
  EXPECT_EQ(wait_record(g_root / "record.txt"), (Args{exe.string(), link}));

  // A later start writes the same entry again.
  EXPECT_TRUE(facility.register_schemes(schemes));
  EXPECT_EQ(probe("default", "quorvel").out, kEntryName);
}

TEST_F(DeepLink, BadSchemesAreRefusedBeforeAnythingIsWritten) {
  fs::path exe = g_root / "programs/quorvel";
  make_recorder(exe, g_root / "record.txt");
  deeplink::DeepLink facility(kId, "Quorvel", exe.string());
  for (std::string scheme : {"", "1quorvel", "quo rvel", "quorvel:", "quo/rvel",
                             "quorvel;\nExec=/bin/sh", "quorvel\n[Desktop Action x]"}) {
    // Pairs each bad scheme with a good one: a single bad name must refuse the whole list, not
    // just itself.
    const std::vector<std::string> schemes{"quorvel", scheme};
    EXPECT_FALSE(facility.register_schemes(schemes)) << scheme;
  }
  EXPECT_TRUE(facility.register_schemes({}));  // nothing to register
  // Checked once after the loop, which covers every refused list and the empty one, since nothing
  // in between removes files.
  EXPECT_FALSE(fs::exists(link_entry()));
  EXPECT_FALSE(fs::exists(g_root / "config/mimeapps.list"));
}

TEST_F(DeepLink, AFailureEndsTheRegistration) {
  const std::vector<std::string> schemes{"quorvel"};
  // An executable that is not there: the desktop cannot use the entry, no handler is set.
  deeplink::DeepLink missing(kId, "Quorvel", (g_root / "programs/gone").string());
  // The recorder is not created at this path, so GLib finds no program to run for the entry.
  EXPECT_FALSE(missing.register_schemes(schemes));
  EXPECT_FALSE(fs::exists(g_root / "config/mimeapps.list"));
  EXPECT_EQ(probe("default", "quorvel").out, "none");

  // Nowhere to write the entry.
  fs::remove_all(g_root / "data/applications");
  write_file(g_root / "data/applications", "a file, not a folder");
  fs::path exe = g_root / "programs/quorvel";
  make_recorder(exe, g_root / "record.txt");
  EXPECT_FALSE(deeplink::DeepLink(kId, "Quorvel", exe.string()).register_schemes(schemes));
  EXPECT_EQ(probe("default", "quorvel").out, "none");

  // The executable could not be resolved at start-up.
  fs::remove_all(g_root / "data/applications");
  // The blocking file has just been removed, so the folder is no longer what stops the
  // registration.
  EXPECT_FALSE(deeplink::DeepLink(kId, "Quorvel", "").register_schemes(schemes));
  EXPECT_FALSE(fs::exists(link_entry()));
}

}  // namespace
}  // namespace quorvel::platform
