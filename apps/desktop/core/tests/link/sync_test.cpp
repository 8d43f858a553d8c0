/*
 * Checks the pure steps that turn what a Vantle reports into the sync for the cloud: texts are
 * trimmed and cut, a body is built from the info, and the installed apps are matched with the
 * games of the library. Each test compares fixed inputs with exact results and needs no network,
 * file or earlier test. The helpers app and library_of build the inputs of the matching test.
 */
#include "link/sync.hpp"

#include "json/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::link {
namespace {

TEST(CutChars, TrimsCutsOnCharactersAndTrimsAgain) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  // The limit counts code points, not bytes: the emoji comes back whole at limit 1 although it
  // takes four bytes in UTF-8.
  const std::vector<Case> cases{
      {"  abc  ", 10, "abc"},
      {"abc def", 4, "abc"},                      // the blank left at the end of the cut goes
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9"},  // two characters, four bytes
      {"\u3000 x \u00a0", 5, "x"},                // Unicode white space
      {"   ", 3, ""},
      {"\U0001F600abc", 1, "\U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_chars(c.text, c.count), c.expected) << c.text;
}

TEST(SyncBody, ChoosesAndCutsTheNameModelAndSystem) {
  using Info = vantle::VantleInfo;
  struct Case {
    const char* what;
    Info info;
    std::string name;
    std::optional<std::string> model;
    std::optional<std::string> os;
  };
  // Info takes its texts in the order model, name, os. A blank name falls back to the trimmed
  // model, and with no model either to "Vantle". The long texts show the limits: a name of 130
  // characters is cut to 120, a model of 90 to 80, an os of 50 to 40.
  const std::vector<Case> cases{
      {"all given", Info{{}, "VT-1", "Den", "OS 2"}, "Den", "VT-1", "OS 2"},
      {"blank name", Info{{}, " VT-1 ", "   ", std::nullopt}, "VT-1", "VT-1", std::nullopt},
      {"nothing", Info{{"apps"}, std::nullopt, std::nullopt, std::nullopt}, "Vantle", std::nullopt,
       std::nullopt},
      {"long texts", Info{{}, std::string(90, 'm'), std::string(130, 'n'), std::string(50, 'o')},
       std::string(120, 'n'), std::string(80, 'm'), std::string(40, 'o')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = link::vantle_sync_body(c.info, {});
    EXPECT_EQ(body.name, c.name);
    EXPECT_EQ(body.model, c.model);
    EXPECT_EQ(body.os, c.os);
  }
  // The hash is of the texts as reported, blanks included.
  auto body = link::vantle_sync_body(Info{{}, " VT-1 ", "   ", std::nullopt}, {});
  // The model comes before the name here. The absent os is the last part, and leaving it out of
  // the list gives the same hash.
  const std::optional<std::string> parts[] = {" VT-1 ", "   "};
  EXPECT_EQ(body.vantleInfoHash, vantle::fingerprint_of_parts(parts));
  EXPECT_EQ(link::vantle_sync_body(Info{}, {}).vantleInfoHash, std::nullopt);
  EXPECT_EQ(platform::json::dump_json(cloud::vantle_sync_json(link::vantle_sync_body(Info{}, {}))),
            R"({"name":"Vantle","model":null,"os":null,"vantleInfoHash":null,"apps":[]})");
}

// Every app gets the same id and name, so the matching can tell them apart only by package, kind
// and package id.
vantle::VantleApp app(std::optional<std::string> package, std::optional<std::string> kind,
                      std::optional<std::string> package_id, std::optional<std::string> version,
                      std::optional<std::int64_t> code) {
  vantle::VantleApp a;
  a.id = "id";
  a.name = "name";
  a.package = std::move(package);
  a.kind = std::move(kind);
  a.packageId = std::move(package_id);
  a.versionName = std::move(version);
  a.versionCode = code;
  return a;
}

cloud::Library library_of(std::vector<std::pair<std::string, std::string>> games) {
  cloud::LibraryTeam team;
  for (auto& [id, package] : games) {
    cloud::LibraryApp game;
    game.id = id;
    game.packageName = package;
    team.apps.push_back(std::move(game));
  }
  return cloud::Library{{std::move(team)}};
}

TEST(MatchApps, ByTrimmedLowerCasedPackageKeyInLibraryOrder) {
  const std::vector<vantle::VantleApp> apps{
      app("  \u00c9COLE.Game ", std::nullopt, std::nullopt, "   ", 1),
      app("\u00e9cole.game", std::nullopt, std::nullopt, "2", 2),  // same key: the first wins
      app("ignored", "web", "web.one", "w", std::nullopt),         // non-apk: its package id
      app(std::nullopt, std::nullopt, std::nullopt, "x", 9),       // no key at all
      app("I.APP", std::nullopt, std::nullopt, "i", 4),
  };
  const auto library = library_of({{"g-web", "WEB.ONE"},
                                   {"g-ecole", "\u00e9cole.game"},
                                   {"g-none", "ignored"},
                                   {"g-i", "i.app"}});
  // "WEB.ONE" finds the app through its package id "web.one", while "ignored" finds nothing
  // because a "web" app is not matched by its package. The blank version name "   " becomes none,
  // and its code 1 is kept.
  const std::vector<cloud::SyncedApp> expected{
      {"g-web", std::nullopt, "w"}, {"g-ecole", 1, std::nullopt}, {"g-i", 4, "i"}};
  EXPECT_EQ(link::match_apps_with_library(apps, library), expected);
}

}  // namespace
}  // namespace quorvel::link
