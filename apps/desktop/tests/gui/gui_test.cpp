// The real program under Xvfb against the fake storefront: the built-in page's states, the
// site probe, the checked command bridge, routes and links, new windows and downloads.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace quorvel::gui {
namespace {

using testing::FakeManifest;
using testing::FakeSite;

// The trace line that marks a load of the built-in page. A `fallback ...` trace tells which state
// was chosen. Waiting for this one as well shows that the page was actually loaded, before a
// screenshot or a key press relies on it.
constexpr const char* kBuiltIn = "load quorvel-app://localhost/index.html";
// The main window sits at the top left corner of the screen without a window manager.
constexpr int kCentreX = 590;
// Tests that click here rely on the served page having its `tap` button under this point. If the
// click misses, the page's listener does not run and the wait for its report times out.
constexpr int kCentreY = 400;

// The report kind that stands for one storefront page load. Tests pass it with a path to wait for
// a given page, or count such reports to learn whether the page was loaded again.
std::string route_load() {
  return "route-load";
}

// Adds keyboard control of the built-in page to the shared fixture. That page is driven by Tab
// order, so a test must know how many shown buttons come before the one it wants.
class Gui : public GuiTest {
 protected:
  // Clicks an empty corner of the built-in page (below the menu bar), then moves the focus with
  // Tab to the `tabs`-th shown button and presses it.
  void press_button(int tabs) {
    // The click puts the focus in the page, so that Tab counts from its start. Without the pause,
    // the first key could arrive before the click has been handled.
    click(20, 60);
    std::this_thread::sleep_for(200ms);
    // With `tabs` 2 on the too_old page, the first Tab reaches "Get the new version", the second
    // "Try again", and Return presses the latter.
    for (int i = 0; i < tabs; ++i) key("Tab");
    key("Return");
  }
};

// The icon comes back as one flat list: width, height, then the pixels row by row. A 32 by 32 icon
// therefore has 2 + 1024 = 1026 entries.
TEST_F(Gui, TheWindowCarriesTheProgramsIcon) {
  auto program = launch();
  std::vector<unsigned long> icon;
  // The window may appear some time after launch, so an empty answer is asked for again, up to 200
  // times 100 ms, about 20 s.
  for (int i = 0; i < 200 && icon.empty(); ++i) {
    icon = window_icon("Quorvel");
    if (icon.empty()) std::this_thread::sleep_for(100ms);
  }
  // This has to stop the test, because the next lines read the first two entries. The exact size
  // check further down guards the pixel index in the same way.
  ASSERT_GE(icon.size(), 2u) << "no icon on the window";
  EXPECT_EQ(icon[0], 32u);
  EXPECT_EQ(icon[1], 32u);
  ASSERT_EQ(icon.size(), 2u + 32 * 32);
  // The top-right tile of the generated icon: opaque #7815FF.
  EXPECT_EQ(icon[2 + 11 * 32 + 21] & 0xFFFFFFFFu, 0xFF7815FFu);
}

TEST_F(Gui, OpensOnBuiltInPageThenMovesToLibrary) {
  // The manifest answers after 6 s: the probe gives up on it at 4 s and goes on.
  site_->set_manifest({FakeManifest::Kind::slow, "", 6000ms});
  auto program = launch();
  ASSERT_TRUE(wait_trace(kBuiltIn, 20s));
  ASSERT_TRUE(wait_trace("fallback_state starting", 10s));
  std::this_thread::sleep_for(700ms);
  screenshot("starting");
  auto library = wait_report(*site_, route_load(), 20s, "/library");
  ASSERT_TRUE(library) << "the storefront never loaded";
  // The defaults here and on the next check are the failing values, so a report that lacks a field
  // fails the test instead of slipping through.
  EXPECT_TRUE(library->value("global", false));
  EXPECT_FALSE(library->value("handlers", true))
      << "the page's own world must not reach native code";
  EXPECT_TRUE(site_->count_requests("GET /desktop/latest.json") >= 1);
  // A manifest that is too slow must not count as the site being down.
  EXPECT_EQ(count_trace("fallback offline"), 0u);
  std::this_thread::sleep_for(500ms);
  screenshot("library");
}

// `name` becomes the last part of the test's name, so it must be unique and made of characters
// GoogleTest accepts there.
struct ManifestCase {
  const char* name;
  FakeManifest manifest;
};

class ManifestVariant : public Gui, public ::testing::WithParamInterface<ManifestCase> {};

// Only a well-formed minimum above the program's version may hold the storefront back. "0.2" has
// two parts and is expected to be ignored, while "0.2.0" leads to too_old in
// TooOldWhenTheManifestAsksForMore.
TEST_P(ManifestVariant, StillOpensTheStorefront) {
  site_->set_manifest(GetParam().manifest);
  auto program = launch();
  EXPECT_TRUE(wait_report(*site_, route_load(), 25s, "/library"));
  EXPECT_EQ(count_trace("fallback too_old"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Gui, ManifestVariant,
    ::testing::Values(ManifestCase{"NotFound", {FakeManifest::Kind::not_found}},
                      ManifestCase{"NotJson", {FakeManifest::Kind::not_json}},
                      ManifestCase{"NoMinimum", {FakeManifest::Kind::no_minimum}},
                      ManifestCase{"SameVersion", {FakeManifest::Kind::minimum, "0.1.31"}},
                      ManifestCase{"MalformedMinimum", {FakeManifest::Kind::minimum, "0.2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Gui, OfflineWhenTheSiteIsDownAndTryAgainWorks) {
  // The port is read before the site stops because it is needed twice: for the origin given to the
  // program, and for the new site that must answer at that same origin when "Try again" is
  // pressed.
  std::uint16_t port = site_->port();
  site_->stop();  // nothing listens on the site's port now
  auto origin = "http://127.0.0.1:" + std::to_string(port);
  auto program = launch({}, {{"QUORVEL_SITE_ORIGIN", origin}, {"QUORVEL_DOWNLOAD_ORIGIN", origin}});
  ASSERT_TRUE(wait_trace("fallback offline", 25s));
  ASSERT_TRUE(wait_trace(kBuiltIn, 10s));
  std::this_thread::sleep_for(1000ms);
  screenshot("offline");

  site_ = FakeSite::start({"127.0.0.1", port});
  press_button(1);  // "Try again"
  EXPECT_TRUE(wait_report(*site_, route_load(), 25s, "/library")) << "retry did not reach the site";
}

TEST_F(Gui, OfflineWhenTheSiteAnswers5xx) {
  site_->set_site_status(503);
  auto program = launch();
  ASSERT_TRUE(wait_trace("fallback offline", 25s));
  std::this_thread::sleep_for(1000ms);
  screenshot("offline_503");
  // The single request is the program's own probe. A second one would mean the web view had been
  // sent to a site already known to answer 503.
  EXPECT_EQ(site_->count_requests("GET /library"), 1u)
      << "the web view must not have been sent there";
}

TEST_F(Gui, TooOldWhenTheManifestAsksForMore) {
  site_->set_manifest({FakeManifest::Kind::minimum, "0.2.0"});
  auto program = launch();
  ASSERT_TRUE(wait_trace("fallback too_old", 25s));
  std::this_thread::sleep_for(1000ms);
  screenshot("too_old");
  EXPECT_EQ(site_->count_requests("GET /library"), 0u);
  // Taken before the retry, so that the comparison below shows whether "Try again" fetched the
  // manifest once more.
  auto manifests = site_->count_requests("GET /desktop/latest.json");

  press_button(2);  // "Try again", after "Get the new version"
  ASSERT_TRUE(wait_trace("fallback starting", 10s));
  // The checks below include that no request was made, which means something only after the retry
  // has had time to make one.
  std::this_thread::sleep_for(1500ms);
  // One too_old comes from the launch and one from the retry, which passes through starting and
  // ends in the same state.
  EXPECT_GE(count_trace("fallback too_old"), 2u);
  EXPECT_EQ(site_->count_requests("GET /desktop/latest.json"), manifests)
      << "too_old is not asked again";
  EXPECT_EQ(site_->count_requests("GET /library"), 0u);
}

TEST_F(Gui, OnlyGrantedCommandsPassFromTheRightPage) {
  // Two servers listening at once differ in address or port, so the frame has another origin than
  // the storefront and the browser's same-origin policy stands between them.
  auto foreign = FakeSite::start();
  // The frame tries three ways in: reading the top window's global, sending a bridge event to the
  // top window, and sending one in its own window. Cancelling the event is the sign that a
  // listener took it, which `defaultPrevented` reports.
  foreign->set_frame_script(R"JS(
    const results = {};
    try { results.topGlobal = typeof window.top.__QUORVEL__; } catch (e) { results.topGlobal = 'blocked'; }
    try {
      window.top.dispatchEvent(new CustomEvent('quorvel-bridge:invoke',
          {detail: JSON.stringify({id: 1, cmd: 'qv_vantles', args: {}})}));
      results.topEvent = 'sent';
    } catch (e) { results.topEvent = 'blocked'; }
    const own = new CustomEvent('quorvel-bridge:invoke', {cancelable: true,
        detail: JSON.stringify({id: 2, cmd: 'qv_vantles', args: {}})});
    window.dispatchEvent(own);
    results.ownEventTaken = own.defaultPrevented;
    report(Object.assign({kind: 'frame-probe'}, results));
  )JS");
  // The storefront page itself calls four commands, and only qv_bridge_info is expected to
  // succeed. The built-in page's fallback_state, an unknown name and a plugin command must each be
  // refused with the ACL message.
  site_->set_route_page("<iframe id=f src='" + foreign->origin() + "/frame'></iframe>", R"JS(
    const results = {
      fallback: await call('fallback_state'),
      granted: await call('qv_bridge_info'),
      notInTable: await call('no_such_command'),
      shellCommand: await call('plugin:event|listen', {event: 'x'}),
    };
    report(Object.assign({kind: 'calls'}, results));
  )JS");
  auto program = launch();
  auto calls = wait_report(*site_, "calls", 25s);
  ASSERT_TRUE(calls);
  EXPECT_EQ((*calls)["fallback"]["err"], "Command fallback_state not allowed by ACL");
  EXPECT_TRUE((*calls)["granted"].contains("ok")) << (*calls)["granted"];
  EXPECT_EQ((*calls)["notInTable"]["err"], "Command no_such_command not allowed by ACL");
  EXPECT_EQ((*calls)["shellCommand"]["err"], "Command plugin:event|listen not allowed by ACL");

  auto frame_load = wait_report(*foreign, "frame-load", 10s);
  ASSERT_TRUE(frame_load);
  EXPECT_FALSE(frame_load->value("global", true));
  EXPECT_FALSE(frame_load->value("handlers", true));
  EXPECT_FALSE(frame_load->value("deliver", true));
  auto probe = wait_report(*foreign, "frame-probe", 10s);
  ASSERT_TRUE(probe);
  // Touching the top window from another origin throws, and the frame's catch blocks turn that
  // into "blocked".
  EXPECT_EQ((*probe)["topGlobal"], "blocked");
  EXPECT_EQ((*probe)["topEvent"], "blocked");
  EXPECT_FALSE((*probe)["ownEventTaken"].get<bool>());
  std::this_thread::sleep_for(1000ms);
  // The table answered fallback_state only for the built-in page (if it asked before the
  // storefront replaced it), never for the storefront or its frame.
  EXPECT_LE(count_trace("fallback_state starting"), 1u);
}

TEST_F(Gui, LinksOfOtherHostsGoToTheBrowserAtMostOncePer400ms) {
  // The second link follows the first at once and is dropped. After 1200 ms the third passes. The
  // mailto and plain http links come 300 ms later, still within 400 ms of the third, and must not
  // show up either.
  site_->set_route_page("<button id=tap></button>", R"JS(
    document.getElementById('tap').addEventListener('click', async () => {
      window.open('https://127.0.0.2:8443/first');
      location.href = 'https://127.0.0.2:8443/second';
      await sleep(1200);
      location.href = 'https://127.0.0.2:8443/third';
      await sleep(300);
      location.href = 'mailto:someone@127.0.0.2';
      location.href = 'http://127.0.0.2:8443/plain';
      await sleep(800);
      report({kind: 'done'});
    });
    report({kind: 'ready'});
  )JS");
  auto program = launch();
  ASSERT_TRUE(wait_report(*site_, "ready", 25s));
  std::this_thread::sleep_for(500ms);
  click(kCentreX, kCentreY);
  ASSERT_TRUE(wait_report(*site_, "done", 15s)) << "the page left the window";
  std::this_thread::sleep_for(1000ms);
  auto urls = browser_urls();
  EXPECT_EQ(urls, (std::vector<std::string>{"https://127.0.0.2:8443/first",
                                            "https://127.0.0.2:8443/third"}));
  EXPECT_EQ(count_trace("fallback offline"), 0u);
  // Exactly one load means that none of the links replaced or reloaded the storefront page.
  std::size_t loads = 0;
  for (const auto& r : site_->reports()) loads += r.value("kind", "") == route_load() ? 1 : 0;
  EXPECT_EQ(loads, 1u) << "the storefront page stayed in the window";
}

// When WebKit cannot compile the navigation rules (here their folder is taken by a file), a link
// the user follows to another site still opens in the browser, and the failure is logged once.
TEST_F(Gui, WithoutNavigationRulesAFollowedLinkStillReachesTheBrowser) {
  // The parent folder must exist for the file to be created, and both must be there before launch,
  // so that the program finds a file where it needs a folder.
  std::filesystem::create_directories(root_ / "cache/app.quorvel.desktop");
  std::ofstream(root_ / "cache/app.quorvel.desktop/content-rules") << "not a folder";
  site_->set_route_page("<button id=tap></button>", R"JS(
    document.getElementById('tap').addEventListener('click', () => {
      location.href = 'https://127.0.0.2:8443/away';
      setTimeout(() => report({kind: 'done'}), 800);
    });
    report({kind: 'ready'});
  )JS");
  auto program = launch();
  ASSERT_TRUE(wait_report(*site_, "ready", 25s));
  std::this_thread::sleep_for(500ms);
  click(kCentreX, kCentreY);
  ASSERT_TRUE(wait_report(*site_, "done", 15s)) << "the page left the window";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(browser_urls(), std::vector<std::string>{"https://127.0.0.2:8443/away"});
  std::ifstream log(root_ / "data/app.quorvel.desktop/logs/quorvel.log");
  std::size_t failures = 0;
  for (std::string line; std::getline(log, line);)
    failures += line.find("navigation rules could not be compiled") != std::string::npos;
  EXPECT_EQ(failures, 1u);
}

TEST_F(Gui, NewWindowsAreNeverCreated) {
  // The script runs on each storefront route, so the path check keeps the page opened by the click
  // from reporting "ready" as well.
  site_->set_route_page("<button id=tap></button>", R"JS(
    if (location.pathname === '/library') {
      document.getElementById('tap').addEventListener('click', () => {
        // A beacon outlives the navigation that window.open starts in this same window.
        const value = String(window.open('/library/game/x'));
        navigator.sendBeacon('/report', JSON.stringify({kind: 'opened', value}));
      });
      report({kind: 'ready'});
    }
  )JS");
  auto program = launch();
  ASSERT_TRUE(wait_report(*site_, "ready", 25s));
  std::this_thread::sleep_for(500ms);
  click(kCentreX, kCentreY);
  auto opened = wait_report(*site_, "opened", 10s);
  ASSERT_TRUE(opened);
  // The page reports String(value), so a null result of window.open arrives as the text "null".
  EXPECT_EQ((*opened)["value"], "null") << "no window object for the page";
  EXPECT_TRUE(wait_report(*site_, route_load(), 10s, "/library/game/x"))
      << "a storefront route opens in the main window";
}

TEST_F(Gui, DownloadsAreRefused) {
  site_->set_route_page("<a id=dl href='/download/file.bin' download>file</a>", R"JS(
    document.getElementById('dl').click();
    await sleep(2000);
    report({kind: 'after'});
  )JS");
  auto program = launch();
  ASSERT_TRUE(wait_report(*site_, "after", 30s));
  std::this_thread::sleep_for(500ms);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "home")) {
    EXPECT_NE(entry.path().filename(), "file.bin") << entry.path();
  }
  // Refusing a download interrupts a navigation, and that must not be taken for a failed
  // storefront load.
  EXPECT_EQ(count_trace("fallback offline"), 0u);
}

TEST_F(Gui, EventsReachStorefrontRoutesAndASecondLaunchHandsItsLinkOver) {
  site_->set_route_page("", R"JS(
    const stop = await Q.event.listen('qv:deep_link', (e) =>
        report({kind: 'event', name: e.event, payload: e.payload}));
    report({kind: 'listening'});
  )JS");
  auto program = launch({"quorvel://open"});
  auto first = site_->wait_report(
      [](const nlohmann::json& r) { return r.value("kind", "") == "event"; }, 25s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["name"], "qv:deep_link");
  EXPECT_EQ((*first)["payload"], (nlohmann::json{{"url", "quorvel://open"}}));
  EXPECT_EQ((*first)["path"], "/library");

  auto second = launch({"quorvel://game/abc123"});
  EXPECT_EQ(second->wait(20s), std::optional<int>(0)) << "the second launch hands over and ends";
  // The first event was reported on /library, so the path condition picks out the second. The new
  // page runs the script again and registers its own listener before it can report.
  auto moved = site_->wait_report(
      [](const nlohmann::json& r) {
        return r.value("kind", "") == "event" && r.value("path", "") == "/g/abc123";
      },
      25s);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["payload"], (nlohmann::json{{"url", "quorvel://game/abc123"}}));
  EXPECT_TRUE(program->running());
}

TEST_F(Gui, ALinkHandedOverWhileOfflineReachesTheStorefrontOnceItOpens) {
  site_->set_site_status(503);
  site_->set_route_page("", R"JS(
    await Q.event.listen('qv:deep_link', (e) => report({kind: 'event', payload: e.payload}));
  )JS");
  auto program = launch();
  ASSERT_TRUE(wait_trace("fallback offline", 25s));
  auto second = launch({"quorvel://open"});
  EXPECT_EQ(second->wait(20s), std::optional<int>(0));
  // Gives a wrongly opened storefront page time to report, since the next check expects no reports
  // at all.
  std::this_thread::sleep_for(2000ms);
  EXPECT_TRUE(site_->reports().empty()) << "no storefront page while the site is down";

  site_->set_site_status(0);
  press_button(1);  // "Try again"
  auto event = site_->wait_report(
      [](const nlohmann::json& r) { return r.value("kind", "") == "event"; }, 25s);
  ASSERT_TRUE(event) << "the link kept while offline was lost";
  EXPECT_EQ((*event)["payload"], (nlohmann::json{{"url", "quorvel://open"}}));
  EXPECT_EQ((*event)["path"], "/library");
}

TEST_F(Gui, AStorefrontLoadThatFailsShowsOffline) {
  // The path check keeps the redirect to /library itself, and the 300 ms leave time for the load
  // report to go out before the page is left.
  site_->set_route_page("", R"JS(
    if (location.pathname === '/library') { await sleep(300); location.href = '/library/broken'; }
  )JS");
  auto program = launch();
  ASSERT_TRUE(wait_report(*site_, route_load(), 25s, "/library"));
  EXPECT_TRUE(wait_trace("fallback offline", 15s));
  EXPECT_TRUE(wait_trace(kBuiltIn, 10s));
}

TEST_F(Gui, AStorefrontThatNeverFinishesLoadingShowsOfflineAfter25s) {
  // The delay outlasts both the 25 s watchdog and the 40 s wait below, so the page cannot finish
  // loading during the test.
  site_->set_page_delay("/library", 45000ms);
  auto program = launch();
  ASSERT_TRUE(site_->wait_request("GET /library", 20s));
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_trace("fallback offline", 40s));
  auto waited = std::chrono::steady_clock::now() - started;
  // The bound of 15 s leaves slack below the 25 s, yet still tells the watchdog from a failure
  // shown at once.
  EXPECT_GT(waited, 15s) << "the watchdog waits 25 s after the navigation";
}

}  // namespace
}  // namespace quorvel::gui
