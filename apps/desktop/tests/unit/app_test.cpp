/*
 * Checks how the program starts: the arguments of a relaunch, the decision to start hidden, the
 * order in which the builder registers its parts, and the folders taken from the environment. One
 * test builds the real application from the generated configuration and reads back the autostart
 * file it writes. That file passes the same "--background" flag that the relaunch adds and the
 * hiding rule looks for, so the spelling must agree in all three.
 */
#include "app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quorvel::app {
namespace {

using Args = std::vector<std::string>;

TEST(Relaunch, KeepsOnlyTheProgramPathAndAddsBackground) {
  EXPECT_EQ(relaunch_args({}), Args{"--background"});
  EXPECT_EQ(relaunch_args({"/opt/quorvel"}), (Args{"/opt/quorvel", "--background"}));
  // Everything after the program path is discarded before the flag is added, which is why the flag
  // appears once although it was also passed in.
  EXPECT_EQ(relaunch_args({"/opt/quorvel", "quorvel://open", "--background", "x"}),
            (Args{"/opt/quorvel", "--background"}));
}

// Both conditions must hold: the setting alone or the flag alone leaves the window visible. The
// flag is compared whole and with its case, so "--background=1" does not count.
TEST(StartsHidden, NeedsTheSettingAndTheExactArgument) {
  struct Case {
    bool background;
    Args args;
    bool hidden;
  };
  for (const auto& c : std::vector<Case>{
           {false, {"/q", "--background"}, false},
           {true, {"/q"}, false},
           {true, {"/q", "--background"}, true},
           {true, {"--background"}, true},  // the program path counts too
           {true, {"/q", "--Background"}, false},
           {true, {"/q", "--background=1"}, false},
       }) {
    EXPECT_EQ(starts_hidden(c.background, c.args), c.hidden) << c.args.back();
  }
}

TEST(Entry, RegistersTheFiveFacilitiesInOrderFirst) {
  auto builder = app_builder(std::make_shared<AppContext>());
  const auto& order = builder.registered();
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(Args(order.begin(), order.begin() + 5),
            (Args{"single-instance", "deep-link", "url-opener", "autostart", "updater"}));
  // Compares the entire rest of the list, so together with the check above the builder has exactly
  // ten registrations; a new one must be added here at its place.
  EXPECT_EQ(
      Args(order.begin() + 5, order.end()),
      (Args{"app-menu", "menu-event-handler", "invoke-handler", "window-event-handler", "setup"}));
}

TEST(Entry, BuildsTheFacilitiesFromTheGeneratedConfiguration) {
  char pattern[] = "/tmp/quorvel-shell-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path root = pattern;
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  // The configuration comes as a value or an error; the error text is printed when the test stops
  // here.
  auto generated = generated_context();
  ASSERT_TRUE(generated) << generated.error();
  auto context = std::make_shared<AppContext>(std::move(*generated));

  auto app = app_builder(context).build(build_settings(*context), {"/opt/quorvel/quorvel"});
  ASSERT_TRUE(app) << app.error();
  EXPECT_NE((*app)->deep_link(), nullptr);
  const auto* updater = (*app)->updater();
  ASSERT_NE(updater, nullptr);
  // The update address is derived from the download origin, so a changed origin moves it too.
  EXPECT_EQ(updater->endpoints, Args{context->config.origins.download + "/desktop/updater.json"});
  EXPECT_EQ(updater->pubkey, context->config.origins.updater_pubkey);
  EXPECT_FALSE(updater->pubkey.empty());

  // The start-at-login entry starts this very executable, hidden.
  const auto* autostart = (*app)->autostart();
  ASSERT_NE(autostart, nullptr);
  ASSERT_TRUE(autostart->enable());
  std::ifstream in(root / "config/autostart/app.quorvel.desktop.desktop");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nName=Quorvel\n"), std::string::npos) << text.str();
  // The line must end right after the flag; a further argument behind it would fail the test.
  EXPECT_NE(text.str().find((*app)->executable() + " --background\n"), std::string::npos)
      << text.str();
  EXPECT_FALSE((*app)->executable().empty());
  // Reached only when no ASSERT has ended the test, so a stopped run leaves its folder behind to
  // look at.
  std::filesystem::remove_all(root);
}

// One case for each situation: an absolute value is used, a relative one is ignored, and an unset
// one gives the default below HOME. The application id is appended in each case.
TEST(Folders, FollowXdgAndFallBackToHome) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  ::unsetenv("XDG_CACHE_HOME");
  auto folders = resolve_folders("app.quorvel.desktop");
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->config, "/x/config/app.quorvel.desktop");
  EXPECT_EQ(folders->data, "/home/someone/.local/share/app.quorvel.desktop");
  EXPECT_EQ(folders->cache, "/home/someone/.cache/app.quorvel.desktop");
  EXPECT_EQ(folders->log, "/home/someone/.local/share/app.quorvel.desktop/logs");
}

}  // namespace
}  // namespace quorvel::app
