// The dialog names and the game on a Vantle, against the fake cloud and the fake Vantle.
#include <string>

#include <gtest/gtest.h>

#include "link/lookups.hpp"
#include "link_support.hpp"

namespace quorvel::sync_test {
namespace {

using testing::FakeVantleApp;
using testing::ScriptedAnswer;

// The first title has blanks around it and the second is nothing but blanks, to tell a trimmed
// title from one that counts as absent.
const char* kTitledLibrary = R"({"teams":[{"apps":[
  {"id":"app-1","name":"  Space Game  ","platform":"android","packageName":"com.example.game"},
  {"id":"app-2","name":"   ","platform":"android","packageName":"com.blank"}]}]})";

// A reference may be a fingerprint or a cloud id, and each half of the result is found on its own:
// a missing Vantle name doesn't stop the game title from being looked up, nor the other way round.
TEST(DialogNames, ByFingerprintOrCloudIdWithTrimmedTexts) {
  World w;
  w.sign_in();
  w.cloud.route_authorised("GET", "/v1/me/library", ScriptedAnswer::json(200, kTitledLibrary));
  vantle::KnownVantle blank{"fp-blank", "   ", {}, {}, {}, {}, "cloud-blank"};
  vantle::KnownVantle named{"fp-named", " Den ", {}, {}, "127.0.0.1:9", {}, "cloud-named"};
  ASSERT_TRUE(vantle::save_known_vantles(w.data_folder / "vantles.json", {blank, named}));

  struct Case {
    const char* reference;
    std::optional<std::string> app;
    link::DialogNames expected;
  };
  // " Den " becomes "Den", while a name or title of blanks alone becomes no value rather than an
  // empty text. In the last row app-9 isn't in the library, so both halves are absent.
  const std::vector<Case> cases{
      {"fp-named", "app-1", {"Den", "Space Game"}},
      {"cloud-named", std::nullopt, {"Den", std::nullopt}},
      {"127.0.0.1:9", "app-2", {std::nullopt, std::nullopt}},  // addresses are not compared
      {"fp-blank", "app-9", {std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(run_sync(link::lookup_dialog_names(w.core, c.reference, c.app)), c.expected);
  }
  // Three of the four rows give an app id. The row without one must not fetch the library, and the
  // others each fetch it afresh.
  EXPECT_EQ(w.cloud.count("GET", "/v1/me/library"), 3u);
}

// The lookup has no error to return: the name comes from the local file and still appears, while
// the failed library read merely leaves the title empty.
TEST(DialogNames, ALibraryThatCannotBeReadLeavesOnlyTheTitleOut) {
  World w;  // nobody signed in
  vantle::KnownVantle named{"fp-named", "Den", {}, {}, {}, {}, {}};
  ASSERT_TRUE(vantle::save_known_vantles(w.data_folder / "vantles.json", {named}));
  EXPECT_EQ(run_sync(link::lookup_dialog_names(w.core, "fp-named", "app-1")),
            (link::DialogNames{"Den", std::nullopt}));
}

class GameOnVantle : public ::testing::Test {
 protected:
  void SetUp() override {
    w_.sign_in();
    w_.know_device();
    w_.cloud.route_authorised("GET", "/v1/me/library", ScriptedAnswer::json(200, kTitledLibrary));
    // A fatal failure here keeps the test body from running, so find can dereference resolved_
    // without checking it.
    auto resolved = run_sync(vantle::resolve_known_vantle(w_.ctx, w_.fingerprint));
    ASSERT_TRUE(resolved) << resolved.error().message;
    resolved_ = std::move(*resolved);
    // Forgets whatever was sent to the Vantle during setup, so that a later request count covers
    // only the call under test.
    w_.device.clear_records();
  }
  std::expected<vantle::VantleApp, core::CoreError> find(const char* app_id) {
    return run_sync(link::find_game_on_vantle(w_.core, *resolved_, app_id));
  }
  World w_;
  std::optional<vantle::ResolvedVantle> resolved_;
};

// Packages are compared trimmed and without regard to case, so " COM.example.Game" matches
// com.example.game. List order then decides: "first" wins although "second" is spelled exactly
// like the library's entry.
TEST_F(GameOnVantle, TheFirstAppWithTheGamesPackage) {
  w_.device.set_apps({FakeVantleApp{"other", "O", "com.other", {}, {}, {}, {}},
                      FakeVantleApp{"first", "A", " COM.example.Game", {}, {}, {}, {}},
                      FakeVantleApp{"second", "B", "com.example.game", {}, {}, {}, {}}});
  auto app = find("app-1");
  ASSERT_TRUE(app) << app.error().message;
  EXPECT_EQ(app->id, "first");
}

// Both misses share the code not_installed and differ only in their words. The library is
// consulted first, so app-9 ends the search with no request to the Vantle; app-1 has a package
// there, and only the Vantle's own list shows that it is absent.
TEST_F(GameOnVantle, NotInTheLibraryOrNotOnTheVantle) {
  w_.device.set_apps({FakeVantleApp{"other", "O", "com.other", {}, {}, {}, {}}});
  auto missing = find("app-9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            core::coded_error("not_installed", "That game is not in your library."));
  EXPECT_EQ(w_.device.request_count(), 0u);

  auto absent = find("app-1");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), core::coded_error("not_installed", "That game is not on that Vantle."));
}

// The fake now accepts a different token from the one kept at setup. The refusal must come through
// as it is and not be taken for an empty list, which would read as not_installed.
TEST_F(GameOnVantle, ARefusedAppListIsTheVantlesError) {
  w_.device.set_tokens({"another"});
  auto refused = find("app-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "vantle_unauthorized");
}

}  // namespace
}  // namespace quorvel::sync_test
