// The pure rules of a Vantle's sync: the quiet hours of the day and the builds watched for
// announcements.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "agent/vantle_sync.hpp"

namespace quorvel::agent_test {
namespace {

using agent::in_quiet_window;

// Tests the two decisions of a Vantle's sync that need neither clock nor network. in_quiet_window
// places a minute inside or outside a daily window, and watched_builds reduces a library to the
// builds worth announcing, each with a version name where one is found. Small builders make
// library entries with only the fields that matter here. The expected list also fixes the order of
// the result and the key made by watch_key.
TEST(QuietWindow, MinutesInsideAndOutside) {
  struct Case {
    std::uint16_t start, end, minute;
    bool inside;
  };
  // The start is inside and the end is not. A start after the end wraps past midnight, so 1380 to
  // 60 holds 1439 and 0; an equal start and end hold nothing. Values past a day are taken modulo
  // 1440: 1620 to 1800 is 180 to 360, and 65535 is 735, so the window from 65535 to 0 holds 1215.
  const std::vector<Case> cases = {
      {180, 360, 179, false},   {180, 360, 180, true},        {180, 360, 359, true},
      {180, 360, 360, false},   {180, 360, 0, false},         {1380, 60, 1380, true},
      {1380, 60, 1439, true},   {1380, 60, 0, true},          {1380, 60, 30, true},
      {1380, 60, 59, true},     {1380, 60, 60, false},        {1380, 60, 700, false},
      {1380, 60, 1379, false},  {200, 200, 200, false},       {200, 200, 0, false},
      {0, 0, 0, false},         {1620, 1800, 180, true},      {1620, 1800, 360, false},
      {1620, 1800, 179, false}, {180, 360, 1440 + 200, true}, {0, 1439, 1439, false},
      {1439, 0, 1439, true},    {65535, 65535, 65535, false}, {65535, 0, 1215, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(in_quiet_window({c.start, c.end}, c.minute), c.inside)
        << c.start << "-" << c.end << " at " << c.minute;
}

cloud::LibraryBuild build(std::string id, std::string version) {
  cloud::LibraryBuild b;
  b.id = std::move(id);
  b.versionName = std::move(version);
  return b;
}

// The name is derived from the id, which the expected "Game ..." texts below rely on.
cloud::LibraryApp app(std::string id, std::optional<cloud::VantleGame> on_vantle,
                      std::vector<cloud::LibraryChannel> channels = {}) {
  cloud::LibraryApp a;
  a.id = std::move(id);
  a.name = "Game " + a.id;
  a.platform = "android";
  a.packageName = "com.example." + a.id;
  a.vantle = std::move(on_vantle);
  a.channels = std::move(channels);
  return a;
}

// An absent slug or head build is passed as nullopt; either one keeps the game out of the watched
// list.
cloud::VantleGame on(std::optional<std::string> slug, std::optional<std::string> head,
                     std::string status = "installed") {
  return cloud::VantleGame{std::move(slug), std::move(head), {std::move(status)}};
}

TEST(WatchedBuilds, GamesWithAChannelAndAHeadBuildWithTheirVersionName) {
  cloud::LibraryChannel beta{"Beta", "beta", false, build("b-5", "5.0"), std::nullopt};
  // Build b-1 appears twice with different names. The expected "1.0-model" shows that the entry in
  // the list is preferred over the latest build, and that its outer white space is trimmed.
  cloud::LibraryChannel main_models{
      "Main", "main", true, build("b-1", "1.0"),
      std::vector<cloud::LibraryBuild>{build("b-0", "0.9"), build("b-1", " 1.0-model\t")}};
  // Without a list of builds, the latest build supplies the name when its id is the head build.
  cloud::LibraryChannel main_latest{"Main", "main", true, build("b-2", "2.0"), std::nullopt};
  // A name of spaces only trims to nothing and is expected as no version, not as an empty text.
  cloud::LibraryChannel main_blank{"Main", "main", true, build("b-3", "  "), std::nullopt};
  // Neither b-9 nor b-8 is the head build b-7, so this channel gives no version name.
  cloud::LibraryChannel main_other{"Main", "main", true, build("b-9", "9.0"),
                                   std::vector<cloud::LibraryBuild>{build("b-8", "8.0")}};

  cloud::Library library;
  // The first three games drop out: one is not on the Vantle, one has no slug and one has no head
  // build. For "models" the beta channel comes first, so the channel must be found by slug and not
  // by position.
  library.teams.push_back(cloud::LibraryTeam{{
      app("not-on-vantle", std::nullopt),
      app("no-slug", on(std::nullopt, "b-1")),
      app("no-head", on("main", std::nullopt)),
      app("models", on("main", "b-1", "update_available"), {beta, main_models}),
      app("latest", on("main", "b-2"), {main_latest}),
  }});
  // The second "latest" has the same id as a game in the first team, so repeated ids are dropped
  // across teams. "no-channel" names a slug that none of its channels has; it stays in the list
  // without a version.
  library.teams.push_back(cloud::LibraryTeam{{
      app("blank", on("main", "b-3"), {main_blank}),
      // Only the first channel of the slug is looked at.
      app("first-channel", on("main", "b-7"), {main_other, main_latest}),
      app("no-channel", on("gone", "b-4"), {main_latest}),
      // An id seen before keeps its first entry.
      app("latest", on("beta", "b-5"), {beta}),
  }});

  using agent::WatchedBuild;
  // The order is that of the library, team by team. The status is carried along as it stands, so a
  // game with "update_available" is watched just like an installed one.
  const std::vector<WatchedBuild> expected = {
      {"models", "Game models", "main", "b-1", "update_available", "1.0-model"},
      {"latest", "Game latest", "main", "b-2", "installed", "2.0"},
      {"blank", "Game blank", "main", "b-3", "installed", std::nullopt},
      {"first-channel", "Game first-channel", "main", "b-7", "installed", std::nullopt},
      {"no-channel", "Game no-channel", "gone", "b-4", "installed", std::nullopt},
  };
  EXPECT_EQ(agent::watched_builds(library), expected);
  // The key joins app id and channel slug, so the same game on another channel would be a separate
  // entry.
  EXPECT_EQ(agent::watch_key(expected[0]), "models:main");
}

}  // namespace
}  // namespace quorvel::agent_test
