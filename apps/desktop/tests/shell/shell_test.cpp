/*
 * Checks the rules by which the desktop program starts, reads links and guards its window, mainly
 * by comparing plain inputs with exact results. Start arguments are rewritten, tested for hiding
 * and searched for a link, which the deep link test then parses and writes back. The page tests
 * compare exact JSON text, patterns and HTML, so a changed key order or escape fails them. The
 * later tests build the application from its generated configuration, and these and the folder
 * test work through environment variables, which outlive a test: one that depends on such a
 * variable has to set it itself.
 */
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge.hpp"
#include "commands.hpp"
#include "deep_link.hpp"
#include "lib.hpp"
#include "navigation.hpp"
#include "shell.hpp"
#include "site.hpp"

namespace quorvel::app {
namespace {

using Args = std::vector<std::string>;

TEST(Relaunch, KeepsOnlyTheProgramPathAndAddsBackground) {
  // With no arguments at all there is no program path to keep, so the flag stands alone.
  EXPECT_EQ(relaunch_args({}), Args{"--background"});
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside would split the macro's arguments.
  EXPECT_EQ(relaunch_args({"/opt/quorvel"}), (Args{"/opt/quorvel", "--background"}));
  // The link is dropped, so a relaunch does not open it again, and a flag already present does not
  // appear twice.
  EXPECT_EQ(relaunch_args({"/opt/quorvel", "quorvel://open", "--background", "x"}),
            (Args{"/opt/quorvel", "--background"}));
}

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
    // The message reads the last argument, so each case needs at least one; back() on an empty
    // list is undefined.
    EXPECT_EQ(starts_hidden(c.background, c.args), c.hidden) << c.args.back();
  }
}

TEST(FirstLinkArgument, TakesTheFirstAfterTheProgramPathIgnoringCase) {
  // The argument comes back as it was typed, not in lower case. parse_deep_link refuses this
  // spelling, so finding a link and accepting it are separate steps.
  EXPECT_EQ(first_link_argument({"/q", "QUORVEL://open", "quorvel://pair"}), "QUORVEL://open");
  EXPECT_EQ(first_link_argument({"/q", "--background", "quorvel://pair"}), "quorvel://pair");
  EXPECT_EQ(first_link_argument({"quorvel://open"}), std::nullopt);  // the program path
  EXPECT_EQ(first_link_argument({"/q", "quorvel"}), std::nullopt);
  // The scheme must begin the argument; a link further inside the text does not count.
  EXPECT_EQ(first_link_argument({"/q", "see quorvel://open"}), std::nullopt);
}

// Each accepted text must match in full: a trailing slash, an extra path part or a query turns a
// good link into none.
TEST(DeepLinks, AcceptOnlyTheFourForms) {
  struct Case {
    std::string text;
    std::optional<DeepLink::Kind> kind;
  };
  const std::string ulid = "01HZY3K5N8Q2W7E4R6T9Y1U3IO";  // has I, O and U: not a ULID
  const std::string good_ulid = "01HZY3K5N8Q2W7E4R6T9Y1V3BC";
  // The part after "game/" selects the kind: "abc123" is a code, the 26 characters of good_ulid
  // are an app id. Case matters in both, since "ABC123" and the lower-case ULID are refused, and
  // "abi123" fails for its letter i alone.
  for (const auto& c : std::vector<Case>{
           {"quorvel://open", DeepLink::Kind::open},
           {"quorvel://pair", DeepLink::Kind::pair},
           {"quorvel://open/", std::nullopt},
           {"quorvel://pair/x", std::nullopt},
           {"quorvel://open?x=1", std::nullopt},
           {"quorvel://game/abc123", DeepLink::Kind::game_by_code},
           {"quorvel://game/ABC123", std::nullopt},
           {"quorvel://game/abi123", std::nullopt},
           {"quorvel://game/" + good_ulid, DeepLink::Kind::game_by_app},
           {"quorvel://game/" + ulid, std::nullopt},
           {"quorvel://game/" + std::string("01hzy3k5n8q2w7e4r6t9y1v3bc"), std::nullopt},
           {"quorvel://job/" + good_ulid, DeepLink::Kind::job},
           {"QUORVEL://open", std::nullopt},
           {"quorvel:open", std::nullopt},
           {"quorvel://open" + std::string(51, 'x'), std::nullopt},
       }) {
    auto link = parse_deep_link(c.text);
    // Reducing the link to an optional kind lets one comparison cover both the refusals and the
    // accepted kinds.
    EXPECT_EQ(link ? std::optional(link->kind) : std::nullopt, c.kind) << c.text;
    if (link) {
      // Parsing and writing are inverse for accepted links, so nothing of the text is lost or
      // normalised.
      EXPECT_EQ(deep_link_text(*link), c.text);
    }
  }
  // The prefix has 14 bytes and the ULID 26, so 25 more make 65.
  EXPECT_FALSE(parse_deep_link("quorvel://job/" + good_ulid + std::string(25, 'A')));  // 65 bytes
}

// A missing, wrongly typed or unreadable minimum gives nullopt; text that is not JSON must not
// throw.
TEST(ReleaseManifest, ReadsOnlyAStringMinimumOfAnObject) {
  EXPECT_EQ(manifest_minimum(R"({"minimum":"0.2.0","version":"1"})"), "0.2.0");
  EXPECT_EQ(manifest_minimum(R"({"minimum":" 0.2.0 "})"), "0.2.0");
  // Any Unicode white space, as the program trims everywhere: else the check passes silently.
  EXPECT_EQ(manifest_minimum("{\"minimum\":\"\u00A00.2.0\u3000\u2028\"}"), "0.2.0");
  // A number is not converted to text.
  EXPECT_EQ(manifest_minimum(R"({"minimum":2})"), std::nullopt);
  EXPECT_EQ(manifest_minimum(R"({"version":"1"})"), std::nullopt);
  EXPECT_EQ(manifest_minimum(R"(["0.2.0"])"), std::nullopt);
  EXPECT_EQ(manifest_minimum("<html>"), std::nullopt);
  EXPECT_EQ(manifest_minimum(""), std::nullopt);
}

TEST(TopFrameRules, AllowOnlyTheSiteOrigin) {
  struct Case {
    std::string site;
    std::string pattern;
    std::vector<std::pair<std::string, bool>> urls;
  };
  for (const auto& c : std::vector<Case>{
           {"https://quorvel.example",
            "^https://quorvel\\.example/",
            {{"https://quorvel.example/library", true},
             {"https://quorvel.example/anything?x#y", true},
             {"https://quorvel.example:8443/library", false},
             {"https://quorvelXexample/library", false},
             {"http://quorvel.example/library", false},
             {"https://quorvel.example.other/library", false},
             {"https://other.example/library", false}}},
           {"https://quorvel.example:443", "^https://quorvel\\.example/", {}},
           {"http://127.0.0.1:4567",
            "^http://127\\.0\\.0\\.1:4567/",
            {{"http://127.0.0.1:4567/g/abc123", true}, {"http://127.0.0.1:45678/", false}}},
       }) {
    auto site = parse_url(c.site);
    ASSERT_TRUE(site);
    auto patterns = top_frame_allow_patterns(*site);
    // Must stop the test here, since the next lines index the first pattern.
    ASSERT_EQ(patterns.size(), 1u);
    EXPECT_EQ(patterns[0], c.pattern);
    std::regex re(patterns[0]);
    // regex_search accepts a match anywhere in the URL, so the pattern's own "^" has to tie it to
    // the start.
    for (const auto& [url, allowed] : c.urls) EXPECT_EQ(std::regex_search(url, re), allowed) << url;
  }
}

TEST(FallbackView, WritesStateVersionSiteInThisOrder) {
  auto site = parse_url("https://quorvel.example");
  ASSERT_TRUE(site);
  Shell shell(*site, "0.1.31", "https://download.quorvel.example", nullptr);
  EXPECT_EQ(fallback_payload(shell).to_json().dump(),
            R"({"state":"starting","version":"0.1.31","site":"quorvel.example"})");
  // The payload is read from the shell's state at each call, so the second one shows the change
  // while version and site stay the same.
  shell.state.with([](ShellState& s) { s.fallback = FallbackState::too_old; });
  EXPECT_EQ(fallback_payload(shell).to_json().dump(),
            R"({"state":"too_old","version":"0.1.31","site":"quorvel.example"})");
}

// Before its state arrives the built-in page already names the configured site, not the host
// it was written with.
TEST(FallbackView, BuiltInPageNamesTheConfiguredSite) {
  auto context = generated_context();
  ASSERT_TRUE(context) << context.error();
  auto page = context->assets.get("/index.html");
  ASSERT_TRUE(page);
  auto site = parse_url("https://store.example.org:8443");
  ASSERT_TRUE(site);
  auto filled = with_site_host(*page, *site);
  const std::string html(filled.begin(), filled.end());
  // Only the host is shown; the port 8443 is left out.
  EXPECT_NE(html.find(R"(<span data-fill="site">store.example.org</span>)"), std::string::npos);
  EXPECT_EQ(html.find("quorvel.example"), std::string::npos);
  // The new host has 17 characters and the old one 15, so the page grows by 2. With the old name
  // gone, that means exactly one place was filled; two would add 4.
  EXPECT_EQ(filled.size(), page->size() + std::string_view("store.example.org").size() -
                               std::string_view("quorvel.example").size());
}

TEST(CommandErrors, LeaveOutAbsentFields) {
  EXPECT_EQ(command_error_to_json(command_error("error", "Broke.")).dump(),
            R"({"code":"error","message":"Broke."})");
  // The fields are given as code, message, Vantle message and status, but the JSON lists its keys
  // alphabetically, so "httpStatus" comes second.
  CommandError full{"vantle_refused", "The Vantle refused.", "no room", 507};
  EXPECT_EQ(
      command_error_to_json(full).dump(),
      R"({"code":"vantle_refused","httpStatus":507,"message":"The Vantle refused.","vantleMessage":"no room"})");
  // The reason is put into a sentence that supplies its own full stop, so callers pass it without
  // one.
  EXPECT_EQ(invalid_args_error("arguments must be an object").message,
            "That request was not understood: arguments must be an object.");
  EXPECT_EQ(unknown_command_text("qv_vantles"), "Command qv_vantles not found");
}

TEST(Entry, RegistersTheFiveFacilitiesInOrderFirst) {
  auto builder = app_builder(std::make_shared<AppContext>());
  const auto& order = builder.registered();
  // Guards the range below, which would run past the end of a shorter list.
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(Args(order.begin(), order.begin() + 5),
            (Args{"single-instance", "deep-link", "url-opener", "autostart", "updater"}));
  EXPECT_EQ(order.back(), "setup");
}

TEST(Entry, BuildsTheFacilitiesFromTheGeneratedConfiguration) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/quorvel-shell-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::filesystem::path root = pattern;
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  auto generated = generated_context();
  ASSERT_TRUE(generated) << generated.error();
  auto context = std::make_shared<AppContext>(std::move(*generated));

  auto app = app_builder(context).build(build_settings(*context), {"/opt/quorvel/quorvel"});
  ASSERT_TRUE(app) << app.error();
  EXPECT_NE((*app)->deep_link(), nullptr);
  const auto* updater = (*app)->updater();
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->endpoints, Args{context->config.origins.download + "/desktop/updater.json"});
  EXPECT_EQ(updater->pubkey, context->config.origins.updater_pubkey);
  // The comparison above would also hold if both keys were empty.
  EXPECT_FALSE(updater->pubkey.empty());

  // The start-at-login entry starts this very executable, hidden.
  const auto* autostart = (*app)->autostart();
  ASSERT_NE(autostart, nullptr);
  // Writes the entry file below XDG_CONFIG_HOME, which was pointed at the temporary folder before
  // the build, so the user's own autostart folder is not touched.
  ASSERT_TRUE(autostart->enable());
  std::ifstream in(root / "config/autostart/app.quorvel.desktop.desktop");
  std::stringstream text;
  text << in.rdbuf();
  // The leading newline ties the match to the start of a line, so a longer key ending in "Name="
  // does not satisfy it.
  EXPECT_NE(text.str().find("\nName=Quorvel\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find((*app)->executable() + " --background\n"), std::string::npos)
      << text.str();
  // With an empty path the search above would accept any line ending in " --background".
  EXPECT_FALSE((*app)->executable().empty());
  std::filesystem::remove_all(root);
}

TEST(Folders, FollowXdgAndFallBackToHome) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);  // not absolute: ignored
  ::unsetenv("XDG_CACHE_HOME");
  auto folders = resolve_folders("app.quorvel.desktop");
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->config, "/x/config/app.quorvel.desktop");
  // The relative XDG_DATA_HOME is passed over and the default below HOME is used, just as for the
  // unset cache variable.
  EXPECT_EQ(folders->data, "/home/someone/.local/share/app.quorvel.desktop");
  EXPECT_EQ(folders->cache, "/home/someone/.cache/app.quorvel.desktop");
  // The log has no variable of its own; it follows the data folder.
  EXPECT_EQ(folders->log, "/home/someone/.local/share/app.quorvel.desktop/logs");
}

}  // namespace
}  // namespace quorvel::app
