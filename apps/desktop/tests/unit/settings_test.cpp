// "settings.json" (its exact text, the strict reading, the private atomic write) and the two
// settings commands against a real application object in temporary XDG folders.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app.hpp"
#include "commands/settings_commands.hpp"
#include "commands/table.hpp"
#include "log.hpp"
#include "native.hpp"
#include "secret_store.hpp"
#include "settings.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A file that cannot be opened reads as empty text, so callers cannot tell it from an empty file.
// The log count below relies on this before a log exists.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The stream is a temporary that closes at the end of the statement,
// so the text is on disk before the next line reads it.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The struct starts zeroed, so a path that cannot be examined gives mode 0, which matches none of
// the modes expected below. The mask drops the file type bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/quorvel-settings-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // A log registered by a test writes inside root_. It is let go before the folder is deleted,
    // and so that the next test does not inherit it.
    register_app_log(nullptr);
    fs::remove_all(root_);
  }
  fs::path root_;
};

// Pairs a value with its text. The first table below uses it in both directions, the second only
// for reading.
struct TextCase {
  Stored stored;
  const char* text;
};

TEST(StoredText, IsExactAndReadsBackEqual) {
  // A quiet value that is not set leaves its key out instead of writing null. Key order, the
  // indent of two spaces and the missing final line break are all part of the expected text.
  const TextCase cases[] = {
      {{}, "{\n  \"background\": false\n}"},
      {{true, 120, std::nullopt}, "{\n  \"background\": true,\n  \"quietStart\": 120\n}"},
      {{false, std::nullopt, 60}, "{\n  \"background\": false,\n  \"quietEnd\": 60\n}"},
      // Kept as written even where the agent does not use them (not below 1440).
      {{true, 1500, 65535},
       "{\n  \"background\": true,\n  \"quietStart\": 1500,\n  \"quietEnd\": 65535\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_text(c.stored), c.text);
    auto back = parse_stored(c.text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.stored) << c.text;
  }
}

TEST(StoredText, ReadsEveryFormTheFileMayHave) {
  // A missing key takes its default, null counts as missing for a quiet value, and keys may come
  // in any order. Names are matched by case, so "Background" is just another unknown key and its
  // string value is no fault.
  const TextCase cases[] = {
      {{}, "{}"},
      {{}, " \n\t{ } \n"},
      {{true, std::nullopt, std::nullopt}, R"({"background": true, "quietStart": null})"},
      {{false, 0, 1439}, R"({"quietEnd": 1439, "quietStart": 0})"},
      {{}, R"({"other": [1, {"x": "y"}], "Background": "ignored"})"},
  };
  for (const auto& c : cases) {
    auto read = parse_stored(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error();
    EXPECT_EQ(*read, c.stored) << c.text;
  }
}

class StoredFile : public TempRoot {
 protected:
  // Lines the program's log holds.
  std::size_t log_lines() const {
    // A last line without a line break is counted too, and a log file that does not exist yet
    // counts as zero lines.
    std::istringstream text(read_text(root_ / "logs/quorvel.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(text, line);) ++n;
    return n;
  }
};

TEST_F(StoredFile, OneFaultMakesTheWholeFileTheDefaultsWithOneLogLine) {
  register_app_log(std::make_shared<Log>(root_ / "logs"));
  // Most rows hold a valid "background": true, so a reader that kept the good parts would differ
  // from the defaults. Duplicate keys count even inside an ignored key, and null, allowed for
  // quiet values, is a fault for "background". 1e2 is refused although it equals 100, 70000 lies
  // above the limit of 65535, and the last number is 2 to the power of 64, one more than an
  // unsigned 64-bit integer holds.
  const char* bad[] = {
      R"({"background": true, "background": false})",
      R"({"background": true, "x": {"a": 1, "a": 2}})",
      R"({"background": 1})",
      R"({"background": null})",
      R"({"background": true, "quietStart": -5})",
      R"({"background": true, "quietStart": 70000})",
      R"({"background": true, "quietEnd": 1.5})",
      R"({"background": true, "quietEnd": 1e2})",
      R"({"background": true, "quietEnd": "60"})",
      R"({"background": true} x)",
      R"({"background": true}{})",
      R"([{"background": true}])",
      "null",
      "",
      "not json",
      "{\"background\": true, \"quietStart\": 18446744073709551616}",
  };
  fs::path path = root_ / "config/settings.json";
  std::size_t lines = 0;
  for (const char* text : bad) {
    // The direct call reports the fault only to its caller. The count at the end of the loop
    // covers both calls and grows by one, so the log line comes from read_stored alone.
    EXPECT_FALSE(parse_stored(text)) << text;
    write_text(path, text);
    EXPECT_EQ(read_stored(path), Stored{}) << text;
    EXPECT_EQ(read_text(path), text) << "the file is never changed on reading";
    EXPECT_EQ(log_lines(), ++lines) << text;
  }
  // The line names the fault, never the file's contents.
  EXPECT_EQ(read_text(root_ / "logs/quorvel.log").find("70000"), std::string::npos);
}

// No file is the normal state before the first save, so it earns no log line. A folder at that
// path exists but cannot be read as settings, which gives the same defaults and one line.
TEST_F(StoredFile, MissingIsSilentAndAFolderInItsPlaceIsLogged) {
  register_app_log(std::make_shared<Log>(root_ / "logs"));
  EXPECT_EQ(read_stored(root_ / "config/settings.json"), Stored{});
  EXPECT_EQ(log_lines(), 0u);
  fs::create_directories(root_ / "config/settings.json");
  EXPECT_EQ(read_stored(root_ / "config/settings.json"), Stored{});
  EXPECT_EQ(log_lines(), 1u);
}

TEST_F(StoredFile, WritesPrivatelyInFoldersItMakes) {
  fs::path path = root_ / "config/app.quorvel.desktop/settings.json";
  ASSERT_TRUE(write_stored(path, {true, 120, std::nullopt}));
  EXPECT_EQ(read_text(path), "{\n  \"background\": true,\n  \"quietStart\": 120\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  // Both folder levels were missing, and each one made on the way must be closed to other users,
  // not just the innermost.
  EXPECT_EQ(mode_of(root_ / "config"), 0700u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // A temporary file left behind by an earlier failure, readable by all.
  write_text(path.string() + ".tmp", "stale");
  // The wide mode is set on purpose: if the leftover were reused with its permissions, the
  // settings file would end up as 0644 instead of 0600.
  fs::permissions(path.string() + ".tmp", fs::perms(0644));
  ASSERT_TRUE(write_stored(path, {}));
  EXPECT_EQ(read_text(path), "{\n  \"background\": false\n}");
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(StoredFile, NeverReplacesAFolderAndLeavesNoTemporaryFile) {
  fs::path path = root_ / "config/settings.json";
  // The inner folder lets the test see that the contents survive as well, not just that some
  // folder is still at the path.
  fs::create_directories(path / "inside");
  auto written = write_stored(path, {true, std::nullopt, std::nullopt});
  ASSERT_FALSE(written);
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // A plain file stands where the parent folder is needed, so this write fails before there is any
  // place for a temporary file.
  write_text(root_ / "blocked", "a file where the folder should be");
  EXPECT_FALSE(write_stored(root_ / "blocked/settings.json", {}));
}

TEST_F(StoredFile, AFailedSaveLeavesTheSettingInMemory) {
  fs::path path = root_ / "config/settings.json";
  // An empty folder at the file's path makes the first save fail. Being empty, it can be taken
  // away below with a plain remove, after which the same call succeeds.
  fs::create_directories(path);
  Settings settings(path, Stored{false, 10, 20});
  EXPECT_FALSE(settings.save_background(true));
  EXPECT_EQ(settings.snapshot(), (Stored{false, 10, 20}));
  fs::remove(path);
  ASSERT_TRUE(settings.save_background(true));
  // Only the background value changes; 10 and 20 come from memory, as no file existed to read them
  // from. Memory and file must agree after a successful save.
  EXPECT_EQ(settings.snapshot(), (Stored{true, 10, 20}));
  EXPECT_EQ(*parse_stored(read_text(path)), (Stored{true, 10, 20}));
}

// One call's arguments as JSON text with the expected reading. A null error means the arguments
// are accepted; an empty optional means the key was absent or null, which is different from false.
struct ArgsCase {
  const char* args;
  std::optional<bool> background;
  std::optional<bool> autostart;
  const char* error;  // the message, when refused
};

TEST(SettingsSetArgs, ReadByTheArgumentRules) {
  // Null in place of the whole arguments counts as an empty object, while arrays and plain values
  // are refused. A value of the wrong type is refused with its key named in the message, and
  // unknown keys are passed over.
  const ArgsCase cases[] = {
      {"null", std::nullopt, std::nullopt, nullptr},
      {"{}", std::nullopt, std::nullopt, nullptr},
      {R"({"background": true, "autostart": false, "other": "x"})", true, false, nullptr},
      {R"({"background": null, "autostart": true})", std::nullopt, true, nullptr},
      {R"({"background": "yes"})", std::nullopt, std::nullopt,
       "That request was not understood: invalid type: string, expected a boolean at "
       "`background`."},
      {R"({"autostart": 1})", std::nullopt, std::nullopt,
       "That request was not understood: invalid type: integer, expected a boolean at "
       "`autostart`."},
      {"5", std::nullopt, std::nullopt,
       "That request was not understood: arguments must be an object."},
      {R"("x")", std::nullopt, std::nullopt,
       "That request was not understood: arguments must be an object."},
      {"[true]", std::nullopt, std::nullopt,
       "That request was not understood: arguments must be an object."},
      {"true", std::nullopt, std::nullopt,
       "That request was not understood: arguments must be an object."},
  };
  for (const auto& c : cases) {
    auto read = read_settings_set_args(nlohmann::json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(read) << c.args;
      EXPECT_EQ(read.error().code, "invalid_args");
      EXPECT_EQ(read.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(read) << c.args;
    EXPECT_EQ(read->background, c.background) << c.args;
    EXPECT_EQ(read->autostart, c.autostart) << c.args;
  }
}

// The commands against an application object (never run) in the test's own XDG folders.
class SettingsCommands : public TempRoot {
 protected:
  // The base class runs first because each path here is built from root_. XDG_CONFIG_HOME is set
  // before the application is built, so that settings and autostart entries land in the test's
  // folder and not in the user's own.
  void SetUp() override {
    TempRoot::SetUp();
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    auto generated = generated_context();
    ASSERT_TRUE(generated) << generated.error();
    context_ = std::make_shared<AppContext>(std::move(*generated));
    auto app = app_builder(context_).build(build_settings(*context_), {"/opt/quorvel/quorvel"});
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
    // The starting values are handed over directly and no file exists yet. The quiet start of 30
    // is therefore known only in memory, and finding it in the file later shows that a save writes
    // the whole setting.
    settings_ = std::make_shared<Settings>(settings_path(), Stored{false, 30, std::nullopt});
    // The application is given the same shared object that the test keeps, so the test can look at
    // the state the commands work on.
    app_->manage(settings_);
    // Built only, never started: a poke is seen on the agent's counter.
    auto config = core_config("https://api.quorvel.example", "1.2.3", root_ / "data",
                              root_ / "cache", CoreTestHooks{}, false, std::nullopt);
    config.secrets = std::make_shared<core::MemorySecretStore>();
    auto native = assemble_native(app_, std::move(config));
    ASSERT_TRUE(native) << native.error();
    native_ = *native;
    app_->manage(native_);
  }

  // The agent is built but not running, so changes in this counter come from the commands under
  // test.
  std::uint64_t pokes() const {
    return native_->agent->state.with([](const agent::AgentState& s) { return s.poke_count; });
  }

  fs::path settings_path() const { return root_ / "config/app.quorvel.desktop/settings.json"; }
  fs::path autostart_entry() const {
    return root_ / "config/autostart/app.quorvel.desktop.desktop";
  }

  // Sends one command through the real handler and returns its envelope. The resolver captures
  // locals by reference, so the reply has to come before this function returns; the count checks
  // that it came, and only once.
  ordered_json answer(const std::string& command, const char* args) {
    ordered_json out;
    int answers = 0;
    CommandCall call{command, nlohmann::json::parse(args), "main",
                     CommandResolver([&](ordered_json envelope) {
                       out = std::move(envelope);
                       ++answers;
                     })};
    EXPECT_TRUE(invoke_handler(app_, call));
    EXPECT_EQ(answers, 1) << "answered exactly once, before returning";
    return out;
  }

  // ordered_json keeps the order of keys and compares objects by it, so these two helpers also pin
  // the order of the keys in an answer.
  static ordered_json ok(bool background, bool autostart) {
    return {{"ok", {{"background", background}, {"autostart", autostart}}}};
  }
  static ordered_json err(const char* code, const char* message) {
    return {{"err", {{"code", code}, {"message", message}}}};
  }

  std::shared_ptr<AppContext> context_;
  std::shared_ptr<webshell::App> app_;
  std::shared_ptr<Settings> settings_;
  std::shared_ptr<Native> native_;
};

TEST_F(SettingsCommands, BackgroundIsSavedWithTheQuietValuesInMemory) {
  EXPECT_EQ(answer("qv_settings_get", "null"), ok(false, false));
  EXPECT_EQ(answer("qv_settings_set", R"({"background": true})"), ok(true, false));
  // The request named only the background; 30 was taken from memory. The quiet end is unset there
  // and so stays out of the file.
  EXPECT_EQ(read_text(settings_path()), "{\n  \"background\": true,\n  \"quietStart\": 30\n}");
  EXPECT_TRUE(settings_->background());
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(pokes(), 1u) << "the agent takes up the new setting at once";
  // Saved again, and the agent poked again, even when unchanged.
  fs::remove(settings_path());
  // With the file removed first, its return proves a second write, which the unchanged answer
  // alone would not show.
  EXPECT_EQ(answer("qv_settings_set", R"({"background": true})"), ok(true, false));
  EXPECT_TRUE(fs::exists(settings_path()));
  EXPECT_EQ(pokes(), 2u);
}

TEST_F(SettingsCommands, AutostartAloneLeavesTheFileAlone) {
  EXPECT_EQ(answer("qv_settings_set", R"({"autostart": true})"), ok(false, true));
  EXPECT_FALSE(fs::exists(settings_path()));
  // The line break in the search text means the flag must be the last thing on its line in the
  // entry.
  EXPECT_NE(read_text(autostart_entry()).find(" --background\n"), std::string::npos);
  EXPECT_EQ(answer("qv_settings_get", "{}"), ok(false, true));
  EXPECT_EQ(answer("qv_settings_set", R"({"autostart": false})"), ok(false, false));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  // Turning autostart on and off does not concern the agent, so neither call pokes it.
  EXPECT_EQ(pokes(), 0u);
}

TEST_F(SettingsCommands, NothingChangesOnEmptyOrRefusedArguments) {
  for (const char* args : {"null", "{}", R"({"background": null})"}) {
    EXPECT_EQ(answer("qv_settings_set", args), ok(false, false)) << args;
  }
  // The valid autostart comes first in the text, yet it must have no effect: all arguments are
  // read before any of them is applied.
  EXPECT_EQ(answer("qv_settings_set", R"({"autostart": true, "background": "yes"})"),
            err("invalid_args",
                "That request was not understood: invalid type: string, expected a boolean at "
                "`background`."));
  EXPECT_EQ(answer("qv_settings_set", "[]"),
            err("invalid_args", "That request was not understood: arguments must be an object."));
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(pokes(), 0u);
}

TEST_F(SettingsCommands, AnUnwritableFolderKeepsTheOldSetting) {
  write_text(root_ / "config/app.quorvel.desktop", "a file where the folder should be");
  // The background is saved before autostart is touched. When that save fails, the call ends with
  // the old value in memory, no autostart entry and no poke.
  EXPECT_EQ(answer("qv_settings_set", R"({"background": true, "autostart": true})"),
            err("error", "That setting could not be saved."));
  EXPECT_FALSE(settings_->background());
  EXPECT_FALSE(fs::exists(autostart_entry())) << "the call stopped at the failed save";
  EXPECT_EQ(pokes(), 0u);
}

TEST_F(SettingsCommands, StartingAtLoginThatCannotChangeFailsAfterTheBackgroundIsSaved) {
  // Here only the second step can fail. The first is not rolled back, so the caller gets an error
  // although the background has changed, and has to ask again to learn the real state.
  write_text(root_ / "config/autostart", "a file where the folder should be");
  EXPECT_EQ(answer("qv_settings_set", R"({"background": true, "autostart": true})"),
            err("error", "Starting at login could not be changed."));
  EXPECT_TRUE(settings_->background());
  EXPECT_EQ(answer("qv_settings_get", "null"), ok(true, false))
      << "a facility that cannot tell counts as off";
}

TEST_F(SettingsCommands, AFailedChangeThatTookEffectAnywayCounts) {
  EXPECT_EQ(answer("qv_settings_set", R"({"autostart": true})"), ok(false, true));
  // The entry is there; rewriting it fails.
  fs::create_directories(autostart_entry().string() + ".tmp");
  EXPECT_EQ(answer("qv_settings_set", R"({"autostart": true})"), ok(false, true));
}

}  // namespace
}  // namespace quorvel::app
