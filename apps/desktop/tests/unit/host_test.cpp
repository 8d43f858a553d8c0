// The core's host: its answers from the managed states (and without them), and the texts of the
// two desktop notifications.
#include "host.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "log.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using Notice = agent::InstallNotice;

// The stored ends count only as a pair. When either is unset or reaches 1440, the number of
// minutes in a day, both are replaced by 180 and 360, so {1440, 60} does not keep its 60. A window
// across midnight such as 1320 to 120 is kept, and so are equal ends.
TEST(QuietWindow, BothEndsBelowADayOrTheDefault) {
  struct Case {
    std::optional<std::uint32_t> start, end;
    core::QuietWindow want;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, {180, 360}},
      {1320, std::nullopt, {180, 360}},
      {std::nullopt, 60, {180, 360}},
      {1320, 120, {1320, 120}},
      {1440, 60, {180, 360}},
      {60, 1440, {180, 360}},
      {0, 0, {0, 0}},
      {1439, 1439, {1439, 1439}},
  };
  for (const auto& c : cases) {
    Stored stored;
    stored.quiet_start = c.start;
    stored.quiet_end = c.end;
    // In the failure message 9999 marks an end that was not set; it lies far above a valid minute.
    EXPECT_EQ(quiet_window_of(stored), c.want)
        << c.start.value_or(9999) << " " << c.end.value_or(9999);
  }
  EXPECT_EQ(quiet_window_of(std::nullopt), (core::QuietWindow{180, 360}));
}

// 23:59:59 gives 23 * 60 + 59 = 1439. Rounding the seconds up would give 1440, which is no longer
// a minute of the day.
TEST(MinuteOfDay, SecondsAreDropped) {
  std::tm late{};
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 59;
  EXPECT_EQ(minute_of_day(late), 1439);
  EXPECT_EQ(minute_of_day(std::tm{}), 0);
}

Notice notice(std::string game, std::optional<std::string> vantle, Notice::Outcome outcome) {
  Notice n;
  n.game = std::move(game);
  n.vantle = std::move(vantle);
  n.outcome = std::move(outcome);
  return n;
}

// Names are trimmed, and one that is blank counts as missing, so the text falls back to "A game"
// and "your Vantle". A failure message has its line breaks and outer blanks folded away and
// becomes the body. A cancelled installation gives no notification at all.
TEST(InstallResultText, EachOutcomeWithItsNames) {
  const std::string removal_body =
      "This version can only go on Living Room if the game is removed first, which deletes its "
      "saved data. Open Quorvel to decide.";
  struct Case {
    const char* name;
    Notice notice;
    std::optional<NotificationText> want;
  };
  const std::vector<Case> cases{
      {"installed", notice(" Star Hop ", " Living Room ", Notice::Installed{}),
       NotificationText{"Star Hop is on Living Room", "Installed and ready to play."}},
      {"blank names", notice(" \t ", "  ", Notice::Installed{}),
       NotificationText{"A game is on your Vantle", "Installed and ready to play."}},
      {"no Vantle name", notice("Star Hop", std::nullopt, Notice::Installed{}),
       NotificationText{"Star Hop is on your Vantle", "Installed and ready to play."}},
      {"needs removal",
       notice("Star Hop", "Living Room",
              Notice::NeedsRemoval{agent::RemoveFirstReason::signature_changed}),
       NotificationText{"Star Hop was not installed", removal_body}},
      {"failed", notice("Star Hop", "Living Room", Notice::Failed{"  The Vantle\nis full.\r\n "}),
       NotificationText{"Star Hop was not installed on Living Room", "The Vantle is full."}},
      {"names are never templates", notice("{} {0} %s", "{:>9}", Notice::Installed{}),
       NotificationText{"{} {0} %s is on {:>9}", "Installed and ready to play."}},
      {"cancelled", notice("Star Hop", "Living Room", Notice::Cancelled{}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(install_result_text(c.notice), c.want);
  }
}

TEST(InstallResultText, ALongFailureIsCutAt180CharactersAndKeptOnOneLine) {
  // 300 characters, two bytes each, with a line break in every tenth place.
  std::string message, flat;
  for (int i = 0; i < 300; ++i) {
    message += i % 10 == 9 ? "\n" : "é";
    flat += i % 10 == 9 ? " " : "é";
  }
  auto text = install_result_text(notice("g", "v", Notice::Failed{message}));
  ASSERT_TRUE(text);
  // The limit counts characters, not bytes. Of the first 180 characters 18 are one-byte blanks and
  // 162 are two-byte letters, which makes 2 * 180 - 18 = 342 bytes. The last one kept is a blank,
  // and it stays in front of the ellipsis.
  EXPECT_EQ(text->body, flat.substr(0, 2 * 180 - 18) + "…");

  EXPECT_EQ(one_line(std::string(180, 'x'), 180), std::string(180, 'x'));
  // The ellipsis comes on top of the limit, so a cut text has 181 characters, while a text of
  // exactly 180 is left alone.
  EXPECT_EQ(one_line(std::string(181, 'x'), 180), std::string(180, 'x') + "…");
  EXPECT_EQ(one_line(" a \t\n b\u00a0\u2003c ", 180), "a b c");
  EXPECT_EQ(one_line(" \n ", 180), "");
}

// A blank version is treated like a missing one. The version is used only together with a game
// name: with a blank name, "1.4" is dropped and the summary speaks of a game.
TEST(NewBuildText, SummaryByWhatIsKnown) {
  struct Case {
    const char* name;
    core::NewBuildNotice notice;
    const char* summary;
    const char* body;
  };
  const char* on_vantle = "It can be installed on Den. Open Quorvel to update it.";
  const std::vector<Case> cases{
      {"game and version",
       {"a", "b", " Star Hop ", " 1.4 ", " Den "},
       "Star Hop 1.4 is ready",
       on_vantle},
      {"no version",
       {"a", "b", "Star Hop", std::nullopt, "Den"},
       "A new build of Star Hop is ready",
       on_vantle},
      {"blank version",
       {"a", "b", "Star Hop", " ", "Den"},
       "A new build of Star Hop is ready",
       on_vantle},
      {"no game", {"a", "b", "  ", "1.4", "Den"}, "A new build of a game is ready", on_vantle},
      {"no Vantle",
       {"a", "b", "", std::nullopt, std::nullopt},
       "A new build of a game is ready",
       "It can be installed on your Vantle. Open Quorvel to update it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = new_build_text(c.notice);
    EXPECT_EQ(text.summary, c.summary);
    EXPECT_EQ(text.body, c.body);
  }
}

// The host hands a failure to the core with its reason as one of these words, as the "signature"
// answer further down shows, so changing a word changes what the core receives.
TEST(UpdateFailureReason, Words) {
  EXPECT_EQ(update_failure_reason_word(UpdateFailureReason::read_only), "read_only");
  EXPECT_EQ(update_failure_reason_word(UpdateFailureReason::permission), "permission");
  EXPECT_EQ(update_failure_reason_word(UpdateFailureReason::download), "download");
  EXPECT_EQ(update_failure_reason_word(UpdateFailureReason::signature), "signature");
  EXPECT_EQ(update_failure_reason_word(UpdateFailureReason::other), "other");
}

TEST(ResultNotification, NoWindowLetsItThrough) {
  EXPECT_TRUE(result_notification_allowed(nullptr));
}

// Gives each test its own temporary folder, application and host. No state is managed here, so a
// test decides for itself which states the host can find.
class HostStates : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/quorvel-host-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    auto app = webshell::AppBuilder().build("app.quorvel.hosttest", {"/opt/quorvel/quorvel"});
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
    host_ = std::make_shared<AppHost>(app_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A log file that does not exist reads as an empty string, so a failed search shows up in the
  // assertion and not as an error here.
  std::string log_text() const {
    std::ifstream in(root_ / "logs" / std::string(kLogFileName));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path root_;
  AppHandle app_;
  std::shared_ptr<AppHost> host_;
};

// The log line and the two change calls have nothing to act on here and must simply return. The
// missing folder at the end shows that the line was not written anywhere under the test's root.
TEST_F(HostStates, EveryAnswerHasItsDefaultWithoutTheStates) {
  EXPECT_FALSE(host_->background_enabled());
  EXPECT_FALSE(host_->last_update_failure());
  EXPECT_EQ(host_->quiet_window(), (core::QuietWindow{180, 360}));
  EXPECT_LT(host_->local_minute_of_day(), 1440);
  host_->agent_log("nobody keeps this");
  host_->vantles_changed();
  host_->vantle_apps_changed("01HVANTLE");
  EXPECT_FALSE(fs::exists(root_ / "logs"));
}

// The test keeps its own pointers to the managed settings and failure and changes them between
// questions. The second round of answers would be stale if the host had kept copies from the
// first.
TEST_F(HostStates, AnswersAreReadAfreshFromTheStates) {
  Stored stored;
  stored.background = true;
  stored.quiet_start = 1320;
  stored.quiet_end = 120;
  auto settings = std::make_shared<Settings>(root_ / "settings.json", stored);
  app_->manage(settings);
  auto failure = std::make_shared<LastUpdateFailure>();
  app_->manage(failure);
  app_->manage(std::make_shared<Log>(root_ / "logs"));

  EXPECT_TRUE(host_->background_enabled());
  EXPECT_EQ(host_->quiet_window(), (core::QuietWindow{1320, 120}));
  EXPECT_FALSE(host_->last_update_failure());

  {
    // The inner block releases the lock before the host is asked again, because its answer may
    // need the same mutex.
    std::lock_guard lock(settings->mutex);
    settings->stored.background = false;
    // Clearing one end is enough to bring back the whole default window, although the start is
    // still 1320.
    settings->stored.quiet_end.reset();
  }
  {
    std::lock_guard lock(failure->mutex);
    failure->failure = UpdateFailure{UpdateFailureReason::signature, "2.0.0"};
  }
  EXPECT_FALSE(host_->background_enabled());
  EXPECT_EQ(host_->quiet_window(), (core::QuietWindow{180, 360}));
  EXPECT_EQ(host_->last_update_failure(), (core::UpdateFailure{"signature", "2.0.0"}));

  host_->agent_log("job 01HJOB: installed");
  EXPECT_NE(log_text().find(" agent: job 01HJOB: installed"), std::string::npos) << log_text();
}

// The host must not keep the application alive. If it did, the settings managed here would still
// be found after the reset, and the answers would come from them and not from the defaults.
TEST_F(HostStates, AGoneApplicationGivesTheDefaults) {
  auto host = std::make_shared<AppHost>(app_);
  app_->manage(std::make_shared<Settings>(root_ / "settings.json", Stored{true, 1, 2}));
  app_.reset();
  EXPECT_FALSE(host->background_enabled());
  EXPECT_EQ(host->quiet_window(), (core::QuietWindow{180, 360}));
}

}  // namespace
}  // namespace quorvel::app
