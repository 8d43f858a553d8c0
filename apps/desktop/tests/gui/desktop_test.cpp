// The program as a desktop program: the menu's shortcuts by real key presses, closing the
// window with and without the background setting, the tray item as a tray host sees it on the
// bus, "Show Log File" through the file manager, and the settings commands.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "bus_peers.hpp"
#include "harness.hpp"
#include "updater_support.hpp"

// After gtest: Xlib's macros clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quorvel::gui {
namespace {

namespace fs = std::filesystem;
using testing::FakeSite;
using testing::FileManagerStandIn;
using testing::TrayWatcherStandIn;

constexpr const char* kAppId = "app.quorvel.desktop";
constexpr const char* kGamePath = "/library/game/01ARZ3NDEKTSV4RRFFQ69G5FAV";

// A file that is missing or cannot be opened gives an empty string, so callers can poll a log that
// does not exist yet. Zero bytes are kept, which the package and the /proc command line below
// depend on.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The condition is tested before the clock, so it runs at least once, and once more after the last
// sleep even if the time ran out meanwhile. It is called every 25 ms or so and should change
// nothing itself.
bool wait_for(const std::function<bool()>& done, Ms timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// The test's own X connection for the window checks and key chords.
Display* x_display() {
  // One connection, opened on first use from DISPLAY, serves all the helpers below and stays open
  // between tests.
  static Display* d = XOpenDisplay(nullptr);
  return d;
}

// The top-level X windows named "Quorvel" (without a window manager they are the root's
// children).
std::vector<::Window> program_windows() {
  Display* d = x_display();
  ::Window root = DefaultRootWindow(d);
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  std::vector<::Window> out;
  // A failed query gives an empty list, which callers take as no window at all.
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      // The whole name must match, so dialogs with titles of their own are not taken for the main
      // window.
      if (std::string(name) == "Quorvel") out.push_back(children[i]);
      XFree(name);
    }
  }
  // The server gives no list when the root has no children, and XFree needs a real pointer.
  if (children) XFree(children);
  return out;
}

bool window_shown() {
  for (::Window w : program_windows()) {
    XWindowAttributes attrs;
    // A hidden window still exists and keeps its name, so finding it is not enough. IsViewable
    // holds only while the window and its ancestors are mapped.
    if (XGetWindowAttributes(x_display(), w, &attrs) && attrs.map_state == IsViewable) return true;
  }
  return false;
}

// What the close button of a window manager does: WM_DELETE_WINDOW to the shown window.
bool close_window() {
  Display* d = x_display();
  for (::Window w : program_windows()) {
    XWindowAttributes attrs;
    // Hidden windows of the same name are passed over. If none is shown, the result is false and
    // nothing is sent.
    if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes the receiver read the data as longs: first the protocol's atom, then a time
    // stamp.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is the program.
    XSendEvent(d, w, False, NoEventMask, &event);
    // Xlib keeps requests in a buffer. Without the flush the message could stay here while the
    // caller waits for the window to go. True means that it was sent, not that the window has
    // closed.
    XFlush(d);
    return true;
  }
  return false;
}

// Presses the keys in order and lets them go in reverse, with the pointer over the window (the
// X server sends keys to the window under the pointer when nobody manages the focus).
void chord(std::initializer_list<const char*> keys) {
  Display* d = x_display();
  // The -1 stands for the screen the pointer is already on, and the position counts from that
  // screen's corner.
  XTestFakeMotionEvent(d, -1, 590, 400, CurrentTime);
  std::vector<KeyCode> codes;
  // A key code names a key and not a character: "L" and "l" give the same one. A shortcut with
  // Shift must therefore list Shift_L itself.
  for (const char* k : keys) codes.push_back(XKeysymToKeycode(d, XStringToKeysym(k)));
  for (KeyCode c : codes) XTestFakeKeyEvent(d, c, True, CurrentTime);
  // For {"Control_L", "q"} the events are Control down, q down, q up, Control up, so the modifier
  // is held for as long as the key. Each release waits 10 ms.
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, 10);
  XFlush(d);
}

class Desktop : public GuiTest {
 protected:
  fs::path log_file() const { return root_ / "data" / kAppId / "logs/quorvel.log"; }
  fs::path settings_file() const { return root_ / "config" / kAppId / "settings.json"; }

  // The folder is made here because the program has not run yet. The stream is a temporary, so the
  // text is written and the file closed by the end of its statement, before any launch.
  void write_settings(const std::string& text) const {
    fs::create_directories(settings_file().parent_path());
    std::ofstream(settings_file()) << text;
  }

  // The count covers all reports since the test began, so a second load of a route is awaited as a
  // count of 2. Reports without a path count as no match.
  std::size_t route_loads(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : site_->reports()) {
      n += r.value("kind", "") == "route-load" && r.value("path", "") == path ? 1 : 0;
    }
    return n;
  }

  bool wait_route_loads(const std::string& path, std::size_t count, Ms timeout) const {
    // More loads than asked for also pass. Tests that allow no extra load compare route_loads
    // afterwards.
    return wait_for([&] { return route_loads(path) >= count; }, timeout);
  }

  bool wait_log(const std::string& text, Ms timeout) const {
    return wait_for([&] { return read_text(log_file()).find(text) != std::string::npos; }, timeout);
  }
};

TEST_F(Desktop, CtrlQEndsTheProgramWithCodeZero) {
  write_settings(R"({"background": true})");  // quitting does not hide
  auto program = launch();
  ASSERT_TRUE(wait_route_loads("/library", 1, 25s));
  std::this_thread::sleep_for(300ms);
  chord({"Control_L", "q"});
  EXPECT_EQ(program->wait(15s), std::optional<int>(0));
}

TEST_F(Desktop, CtrlRReloadsTheRouteShown) {
  // The script leaves /library for the game page by itself, so the route shown differs from the
  // one the program starts with. Otherwise a reload could not be told from a fresh start.
  site_->set_route_page("", std::string(R"JS(
    if (location.pathname === '/library') { await sleep(200); location.href = ')JS") +
                                kGamePath + "'; }");
  auto program = launch();
  ASSERT_TRUE(wait_route_loads(kGamePath, 1, 25s));
  std::this_thread::sleep_for(300ms);
  chord({"Control_L", "r"});
  EXPECT_TRUE(wait_route_loads(kGamePath, 2, 15s)) << "the route was not opened again";
  // A reload that went back to the start page would have raised this to 2.
  EXPECT_EQ(route_loads("/library"), 1u);
}

TEST_F(Desktop, AltLeftWithOneHistoryEntryAssignsTheLibrary) {
  site_->set_route_page("", "report({kind: 'history', length: history.length});");
  auto program = launch();
  auto first = wait_report(*site_, "history", 25s, "/library");
  ASSERT_TRUE(first);
  // This is the condition the test rests on: with a single entry there is nothing to go back to,
  // so Alt+Left has to open the library instead.
  ASSERT_EQ((*first)["length"], 1) << "the storefront replaced the built-in page";
  std::this_thread::sleep_for(300ms);
  chord({"Alt_L", "Left"});
  // Going to the address shown replaces the entry: still one, but loaded anew.
  EXPECT_TRUE(wait_route_loads("/library", 2, 15s)) << "the library was not opened";
  EXPECT_EQ(count_trace("fallback starting"), 1u) << "no probe: the page went there itself";
}

TEST_F(Desktop, AltLeftGoesBackAndAltRightForward) {
  // The check of history.length keeps the redirect to the first visit. Without it, going back to
  // /library would send the page forward again at once and Back would seem to fail.
  site_->set_route_page("", std::string(R"JS(
    if (location.pathname === '/library' && history.length === 1) {
      await sleep(200); location.href = ')JS") +
                                kGamePath + "'; }");
  auto program = launch();
  // Pages may come back from the page cache without running again: count the window's loads.
  const std::string library = "load " + site_->origin() + "/library";
  const std::string game = "load " + site_->origin() + kGamePath;
  ASSERT_TRUE(wait_trace(game, 25s));
  std::this_thread::sleep_for(300ms);
  chord({"Alt_L", "Left"});
  // The first load came from the start and the second from Back, so 2 is the exact number
  // expected. The game page is counted the same way below.
  ASSERT_TRUE(wait_for([&] { return count_trace(library) == 2; }, 15s)) << "Back did not go back";
  std::this_thread::sleep_for(300ms);
  chord({"Alt_L", "Right"});
  EXPECT_TRUE(wait_for([&] { return count_trace(game) == 2; }, 15s))
      << "Forward did not go forward";
  EXPECT_EQ(count_trace("fallback starting"), 1u) << "the history moved without a probe";
}

TEST_F(Desktop, BackAndLibraryOnTheBuiltInPageStartAProbe) {
  // The port is read while the site runs and used after it has stopped, so the program is sent to
  // an address where the site no longer answers.
  std::uint16_t port = site_->port();
  site_->stop();
  auto origin = "http://127.0.0.1:" + std::to_string(port);
  auto program = launch({}, {{"QUORVEL_SITE_ORIGIN", origin}, {"QUORVEL_DOWNLOAD_ORIGIN", origin}});
  ASSERT_TRUE(wait_trace("fallback offline", 25s));
  std::this_thread::sleep_for(300ms);
  // The start made a probe of its own, so the key press is judged by a rise over the count taken
  // just before it.
  auto probes = count_trace("fallback starting");
  chord({"Alt_L", "Left"});
  ASSERT_TRUE(wait_for([&] { return count_trace("fallback starting") > probes; }, 10s))
      << "Back started no probe";
  // Back's probe must end before the next shortcut. If it were still under way, the rise below
  // could not be credited to Library alone.
  ASSERT_TRUE(wait_for([&] { return count_trace("fallback offline") >= 2; }, 20s));
  probes = count_trace("fallback starting");
  chord({"Control_L", "Shift_L", "L"});
  EXPECT_TRUE(wait_for([&] { return count_trace("fallback starting") > probes; }, 10s))
      << "Library started no probe";
}

// Two probes from the built-in page that overlap: the older one, answered first, must step
// aside, so only the newer opens the storefront (a second opening would drop what the first
// page was doing).
TEST_F(Desktop, OfTwoOverlappingProbesOnlyTheNewestOpensTheStorefront) {
  // In order: "check" for the program's own look at the site, "load" for the web view's.
  struct Seen {
    // The site's observer adds events while the test reads them, so both sides take the lock.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> copy() {
      // The list is copied under the lock, and the caller can then go through it while new events
      // arrive.
      std::lock_guard lock(mutex);
      return events;
    }
  };
  // The observer holds its own reference, so the list lives as long as the site may still call it.
  auto seen = std::make_shared<Seen>();
  site_->set_request_observer([seen](std::string_view target, bool from_program) {
    if (target != "GET /library") return;
    std::lock_guard lock(seen->mutex);
    seen->events.push_back(from_program ? "check" : "load");
  });
  // The 503 brings the program to the built-in page, where the Library shortcut starts a probe.
  site_->set_site_status(503);
  auto program = launch();
  ASSERT_TRUE(wait_trace("fallback offline", 25s));
  // A manifest that takes four seconds keeps the first probe waiting long enough for the second to
  // start. It is set before the 503 is lifted, so no probe can meet a working site with a fast
  // manifest.
  site_->set_manifest({testing::FakeManifest::Kind::slow, "0.0.1", 4000ms});
  site_->set_site_status(0);
  const auto manifests = site_->count_requests("GET /desktop/latest.json");
  // Events up to here belong to the failed start, and the checks below look only at what comes
  // after this mark.
  const std::size_t before = seen->copy().size();
  chord({"Control_L", "Shift_L", "L"});
  ASSERT_TRUE(
      wait_for([&] { return site_->count_requests("GET /desktop/latest.json") > manifests; }, 10s))
      << "the first probe asked for no manifest";
  // The second starts well inside the first one's wait for the manifest, so the first one's
  // check, and any opening of its own, come a second before the second one's.
  std::this_thread::sleep_for(1000ms);
  chord({"Control_L", "Shift_L", "L"});
  auto since = [&] {
    auto events = seen->copy();
    return std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before),
                                    events.end());
  };
  ASSERT_TRUE(wait_for(
      [&] {
        // Each wait looks at one copy of the list, so the count and the last event belong to the
        // same moment.
        auto events = since();
        return std::count(events.begin(), events.end(), "check") == 2 && events.back() == "load";
      },
      25s))
      << "the newer probe did not open the storefront";
  // The order is the proof. Had the older probe opened the storefront too, a "load" would stand
  // between the two checks, or a second one would follow.
  EXPECT_EQ(since(), (std::vector<std::string>{"check", "check", "load"}));
  EXPECT_TRUE(wait_route_loads("/library", 1, 10s));
  EXPECT_EQ(route_loads("/library"), 1u);
}

TEST_F(Desktop, CloseHidesWhileTheBackgroundSettingIsOnAndASecondLaunchShows) {
  write_settings(R"({"background": true, "quietStart": 120})");
  auto program = launch();
  ASSERT_TRUE(wait_for(window_shown, 20s));
  ASSERT_TRUE(wait_route_loads("/library", 1, 25s));
  ASSERT_TRUE(close_window());
  ASSERT_TRUE(wait_for([] { return !window_shown(); }, 10s)) << "the window stayed";
  // The window is gone by now. This second shows that the program did not merely hide it on its
  // way out, and that it does not come back by itself.
  std::this_thread::sleep_for(1000ms);
  EXPECT_TRUE(program->running());
  EXPECT_FALSE(window_shown());

  auto second = launch();
  // The second process ends with code 0 by itself, and the window that returns belongs to the
  // first, which goes on running.
  EXPECT_EQ(second->wait(20s), std::optional<int>(0));
  EXPECT_TRUE(wait_for(window_shown, 10s)) << "the second launch did not bring the window back";
  EXPECT_TRUE(program->running());
}

// No settings file is written here, so this also covers the default: without one, the background
// setting is off.
TEST_F(Desktop, CloseEndsTheProgramWhileTheBackgroundSettingIsOff) {
  auto program = launch();
  ASSERT_TRUE(wait_for(window_shown, 20s));
  ASSERT_TRUE(wait_route_loads("/library", 1, 25s));
  ASSERT_TRUE(close_window());
  EXPECT_EQ(program->wait(15s), std::optional<int>(0));
}

// The storefront's cookies (its sign-in) outlive the program as in a browser, and what it
// stores stays in the program's own private folders: nothing goes to folders named after the
// executable beside them.
TEST_F(Desktop, TheStorefrontsCookiesOutliveARestartInTheProgramsOwnFolders) {
  // The cookie is read before it is written, so the first run reports an empty one and the second
  // what the first left behind. Max-Age=864000 is ten days. Without an age it would be a session
  // cookie, which ends with the browser session.
  site_->set_route_page("", R"JS(
    const cookie = document.cookie;
    if (!cookie) document.cookie = 'session=kept; Max-Age=864000; Path=/; SameSite=Lax';
    report({kind: 'kept', cookie, now: document.cookie});
  )JS");
  // One run with these folders up to the page's report, ended as a user closes the window.
  auto run = [&] {
    // The site keeps the reports of both runs, so the search starts behind those already there.
    // Without this the second run would pick up the first run's report.
    const std::size_t before = site_->reports().size();
    auto program = launch();
    nlohmann::json kept;
    EXPECT_TRUE(wait_for(
        [&] {
          const auto reports = site_->reports();
          for (std::size_t i = before; i < reports.size() && kept.is_null(); ++i) {
            if (reports[i].value("kind", "") == "kept") kept = reports[i];
          }
          return !kept.is_null();
        },
        25s))
        << "the page made no report";
    EXPECT_TRUE(wait_for(window_shown, 10s) && close_window());
    // The program must be gone before the next run, because a launch beside a running one only
    // hands over and ends.
    EXPECT_EQ(program->wait(15s), std::optional<int>(0));
    return kept;
  };
  const auto first = run();
  ASSERT_EQ(first["cookie"], "") << first;
  ASSERT_EQ(first["now"], "session=kept") << first;
  EXPECT_EQ(run()["cookie"], "session=kept") << "the cookie was lost";

  const fs::path data = root_ / "data" / kAppId / "website-data";
  const fs::path cache = root_ / "cache" / kAppId / "website-data";
  for (const auto& folder : {data, cache}) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    // The mask leaves out the sticky and set-id bits. What remains must be exactly 0700:
    // everything for the owner, nothing for group and others.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  }
  EXPECT_TRUE(fs::is_regular_file(data / "cookies.sqlite"));
  EXPECT_FALSE(fs::exists(root_ / "data/quorvel"));
  EXPECT_FALSE(fs::exists(root_ / "cache/quorvel"));
}

TEST_F(Desktop, TheTrayItemReachesTheWatcherAndItsMenuWorks) {
  // The watcher stands on the bus before the program starts, so it is there when the program looks
  // for a tray host.
  auto watcher = TrayWatcherStandIn::start();
  ASSERT_TRUE(watcher) << "no tray watcher stand-in on the test's bus";
  write_settings(R"({"background": true})");
  auto program = launch({"--background"});
  auto item = watcher->wait_item(20s);
  ASSERT_TRUE(item) << "no item was registered";
  auto view = testing::read_tray_item(*item);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, "Active");
  EXPECT_EQ(view->title, "Quorvel");
  EXPECT_TRUE(fs::exists(fs::path(view->icon_theme_path) / (view->icon_name + ".png")))
      << view->icon_theme_path << " " << view->icon_name;
  // The entries are read by index below, so any other size must stop the test here.
  ASSERT_EQ(view->menu.size(), 3u);
  EXPECT_EQ(view->menu[0].label, "Open Quorvel");
  EXPECT_TRUE(view->menu[1].separator);
  EXPECT_EQ(view->menu[2].label, "Quit Quorvel");
  for (const auto& entry : view->menu) EXPECT_TRUE(entry.enabled && entry.visible);

  ASSERT_TRUE(wait_route_loads("/library", 1, 25s));
  // The page has loaded by now, so the missing window cannot be put down to a start still under
  // way.
  EXPECT_FALSE(window_shown()) << "started hidden with --background";
  ASSERT_TRUE(testing::click_tray_menu_entry(*item, view->menu[0].id));
  EXPECT_TRUE(wait_for(window_shown, 10s)) << "Open Quorvel did not show the window";
  // Quit ends the program even with the background setting on, where closing the window would just
  // hide it.
  ASSERT_TRUE(testing::click_tray_menu_entry(*item, view->menu[2].id));
  EXPECT_EQ(program->wait(15s), std::optional<int>(0));
}

// Hides the AppIndicator libraries from the program by mounting an empty file over them in a
// mount namespace of its own (the test runs as root).
std::vector<std::string> tray_libraries() {
  std::vector<std::string> found;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib", "/lib/x86_64-linux-gnu"}) {
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      std::error_code ec;
      // The links are resolved, because the mount has to cover the real file that they lead to. A
      // name that does not exist sets the error and is skipped. Where /lib is a link to /usr/lib,
      // the same file is listed twice, and the second mount simply covers the first.
      auto real = fs::canonical(fs::path(dir) / name, ec);
      if (!ec) found.push_back(real.string());
    }
  }
  return found;
}

bool hide_in_own_mount_namespace(const std::vector<std::string>& files) {
  // This changes the calling process itself, so it belongs in a child and never in the test's own
  // process. It fails without the right to make a namespace.
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Nothing mounted here may reach the test's own namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const auto& file : files) {
    // The name still exists, but the loader finds no library behind it, so loading fails as it
    // would with a damaged file. With an empty list nothing is mounted and the result is still
    // true.
    if (mount("/dev/null", file.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

TEST_F(Desktop, WithoutTheTrayLibraryTheProgramRunsAndCloseStillHides) {
  auto files = tray_libraries();
  // A child tries the mounts first, so a machine that forbids them skips the test, and the test's
  // own process keeps its view of the files.
  pid_t probe = fork();
  // _exit leaves at once, without the exit handlers and buffered output that the child copied from
  // the test.
  if (probe == 0) _exit(hide_in_own_mount_namespace(files) ? 0 : 1);
  int status = 0;
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }
  // With a tray host present, the empty list of items further down can be put down to the library
  // and not to a desktop without a tray.
  auto watcher = TrayWatcherStandIn::start();
  ASSERT_TRUE(watcher);
  write_settings(R"({"background": true})");
  // The child's namespace ended with it, so the launch gets the same step again. The list is
  // captured by value.
  auto program = launch({}, {}, [files] { return hide_in_own_mount_namespace(files); });
  ASSERT_TRUE(wait_log("no tray icon on this desktop", 20s)) << read_text(log_file());
  ASSERT_TRUE(wait_for(window_shown, 20s));
  ASSERT_TRUE(wait_route_loads("/library", 1, 25s));
  EXPECT_TRUE(watcher->items().empty());
  ASSERT_TRUE(close_window());
  ASSERT_TRUE(wait_for([] { return !window_shown(); }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(program->running());
}

TEST_F(Desktop, ShowLogFileRevealsTheLogWrittenFirstInAFreshFolder) {
  auto file_manager = FileManagerStandIn::start();
  ASSERT_TRUE(file_manager) << "no file manager stand-in on the test's bus";
  auto program = launch();
  ASSERT_TRUE(wait_route_loads("/library", 1, 25s));
  ASSERT_TRUE(fs::exists(log_file()));
  // The whole folder goes, not just the file. To show the log, the program has to make both again
  // and write a line before it calls the file manager.
  fs::remove_all(log_file().parent_path());

  ASSERT_TRUE(testing::activate_app_action(kAppId, "app.log"));
  ASSERT_TRUE(file_manager->wait_shown(10s));
  EXPECT_EQ(file_manager->shown(), std::vector<std::string>{"file://" + log_file().string()});
  std::ifstream in(log_file());
  std::string first;
  std::getline(in, first);
  // As the first line of the new file, it shows that nothing written before the removal was
  // carried over.
  EXPECT_TRUE(first.ends_with(" app: the log was opened from the menu")) << first;
}

TEST_F(Desktop, TurningBackgroundOnShowsTheTrayAndStartsAtLogin) {
  auto watcher = TrayWatcherStandIn::start();
  ASSERT_TRUE(watcher);
  // The pause leaves time to read the tray item below while the setting is still off. The calls
  // then run in order, so "after" shows what is left once the wrong one has failed.
  site_->set_route_page("", R"JS(
    await sleep(1000);
    const before = await call('qv_settings_get');
    const set = await call('qv_settings_set', {background: true, autostart: true, extra: 1});
    const wrong = await call('qv_settings_set', {background: 'yes'});
    const after = await call('qv_settings_get', 'ignored');
    report({kind: 'settings', before, set, wrong, after});
  )JS");
  auto program = launch();
  auto item = watcher->wait_item(20s);
  ASSERT_TRUE(item);
  auto hidden = testing::read_tray_item(*item);
  ASSERT_TRUE(hidden);
  // The item is registered even with the setting off, and Passive tells the tray host that it need
  // not be shown. Turning the setting on later changes the status of this same item.
  EXPECT_EQ(hidden->status, "Passive");

  auto settings = wait_report(*site_, "settings", 25s);
  ASSERT_TRUE(settings);
  using nlohmann::json;
  EXPECT_EQ((*settings)["before"], (json{{"ok", {{"background", false}, {"autostart", false}}}}));
  // The unknown field "extra" is neither refused nor returned.
  EXPECT_EQ((*settings)["set"], (json{{"ok", {{"background", true}, {"autostart", true}}}}));
  EXPECT_EQ((*settings)["wrong"]["err"]["code"], "invalid_args");
  EXPECT_EQ((*settings)["wrong"]["err"]["message"],
            "That request was not understood: invalid type: string, expected a boolean at "
            "`background`.");
  // Equal answers prove two things: the refused call changed nothing, and qv_settings_get takes no
  // notice of its argument.
  EXPECT_EQ((*settings)["after"], (*settings)["set"]);

  // The text is compared byte by byte. It holds no "autostart": that choice shows in the desktop
  // entry checked below.
  EXPECT_EQ(read_text(settings_file()), "{\n  \"background\": true\n}");
  EXPECT_FALSE(fs::exists(settings_file().string() + ".tmp"));
  std::string entry = read_text(root_ / "config/autostart" / (std::string(kAppId) + ".desktop"));
  // The line break in the search text means that the option ends its line, so a start at login
  // comes up hidden.
  EXPECT_NE(entry.find(" --background\n"), std::string::npos) << entry;
  auto shown = testing::read_tray_item(*item);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, "Active");

  // The setting in memory changed too: closing now hides.
  ASSERT_TRUE(wait_for(window_shown, 10s));
  ASSERT_TRUE(close_window());
  ASSERT_TRUE(wait_for([] { return !window_shown(); }, 10s));
  EXPECT_TRUE(program->running());
}

// The pid of a running process started from `exe` other than `except`, or 0.
pid_t process_of(const fs::path& exe, pid_t except) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only names made of digits are processes. The check also ensures that std::stoi gets nothing
    // but digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == except) continue;
    // The link cannot be read if the process has just ended or belongs to someone else, and such
    // an entry is passed over. The path must match exactly, so the caller gives an absolute one
    // without links.
    auto target = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && target == exe) return pid;
  }
  return 0;
}

std::vector<std::string> arguments_of(pid_t pid) {
  std::vector<std::string> out;
  std::string text = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
  // The kernel ends each argument with a zero byte, so "quorvel\0--background\0" gives two entries
  // and the loop stops at the end of the text without adding an empty third. A process that is
  // gone gives an empty list.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    // Without a closing zero byte the rest of the text is the last argument, and end + 1 would
    // wrap round to 0 and start again from the front.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

TEST_F(Desktop, ABackgroundUpdateReplacesTheProgramAndBringsItBackHidden) {
  // The program runs from a copy that the update may replace; the package is the program itself,
  // offered as a newer version and signed with a key made here.
  program_ = root_ / "bin" / "quorvel";
  fs::create_directories(program_.parent_path());
  fs::copy_file(QUORVEL_BIN, program_);
  // The copy has to be executable for the launch.
  fs::permissions(program_, fs::perms(0755));
  const auto key = platform::updater::test::make_minisign_key(root_, "update");
  const std::string package = read_text(QUORVEL_BIN);
  // The signature covers the very bytes that the site serves below, so the package must not be
  // changed after this point.
  const std::string signature = platform::updater::test::signature_base64(key, package);
  site_->set_file("/packages/quorvel", {200, "application/octet-stream", package});
  nlohmann::json feed = {{"version", "99.0.0"},
                         {"url", site_->origin() + "/packages/quorvel"},
                         {"signature", signature}};
  site_->set_file("/desktop/updater.json", {200, "application/json", feed.dump()});

  write_settings(R"({"background": true})");
  // The program is given the public half of the key made above, so that it accepts this package.
  auto program = launch({"--background"}, {{"QUORVEL_UPDATER_PUBKEY", key.public_base64()},
                                           {"QUORVEL_SELF_UPDATE_DELAY_MS", "1500"}});
  ASSERT_TRUE(wait_route_loads("/library", 1, 25s));
  // The feed may change only after the package has been asked for. Any earlier, and the first
  // program might find no update. Left as it was, it would offer 99.0.0 again to the relaunched
  // program, which is the same build.
  ASSERT_TRUE(site_->wait_request("GET /packages/quorvel", 30s)) << read_text(log_file());
  // The program that comes back finds nothing newer.
  site_->set_file("/desktop/updater.json", {404, "text/plain", "gone"});

  EXPECT_EQ(program->wait(30s), std::optional<int>(0)) << read_text(log_file());
  // The first load came from the program that has just ended, so a second one can only come from
  // its successor.
  ASSERT_TRUE(wait_route_loads("/library", 2, 40s)) << "the program did not come back";
  // The old pid is left out, so the process found is the new one, started from the path that was
  // replaced.
  const pid_t relaunched = process_of(program_, program->pid());
  ASSERT_NE(relaunched, 0);
  const auto args = arguments_of(relaunched);
  // The two arguments are the program's own name and the option, so the relaunch kept the option
  // and added nothing.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], "--background");
  std::this_thread::sleep_for(1000ms);
  EXPECT_FALSE(window_shown()) << "the relaunched program showed its window";
  EXPECT_TRUE(wait_log("update: installing 99.0.0 behind a hidden window", 1s));
  ::kill(relaunched, SIGKILL);
}

}  // namespace
}  // namespace quorvel::gui
