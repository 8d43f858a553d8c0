/*
 * Gives each GUI test a temporary root and a fake site, runs the program against them and observes
 * it from outside. SetUp creates both, and launch builds the child's environment from them, so it
 * must come after SetUp. Results come back through the trace and URL files, read afresh on each
 * call, through reports to the fake site, and through one shared X connection that also carries
 * synthetic input. Program owns the child and kills its process group when destroyed.
 */
#include "harness.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_pki.hpp"
#include "text/ascii.hpp"

extern char** environ;

namespace quorvel::gui {
namespace {

// A missing file reads as no lines, so polling can begin before the program has written anything.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The test's own X connection, opened once.
Display* display() {
  static Display* d = XOpenDisplay(nullptr);
  return d;
}

}  // namespace

// waitpid reports the child's end only once, so the result is kept in status_ for later calls.
// Death by a signal becomes 128 plus its number: SIGKILL (9) gives 137.
bool Program::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Looks before checking the clock, so a program that has already ended gives its status even with
// a zero timeout.
std::optional<int> Program::wait(Ms timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  return status_;
}

void Program::stop() {
  if (!running()) {
    kill(-pid_, SIGKILL);  // leftover web processes of the group
    return;
  }
  // A negative pid addresses the whole group. SIGTERM allows three seconds for an orderly exit
  // before SIGKILL.
  kill(-pid_, SIGTERM);
  if (!wait(3000ms)) {
    kill(-pid_, SIGKILL);
    wait(3000ms);
  }
  // Ends group members that outlived the leader.
  kill(-pid_, SIGKILL);
}

void GuiTest::SetUp() {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_NE(display(), nullptr) << "no X display";
  char pattern[] = "/tmp/quorvel-gui-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root_ = pattern;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterised tests have slashes in their names, which would create nested folders:
  // Suite/Gui.Case/0 becomes Suite_Gui.Case_0.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  const char* out = std::getenv("QUORVEL_GUI_OUT");
  // Without QUORVEL_GUI_OUT the output lies under root_, which TearDown deletes when the test
  // passes.
  out_ = out && *out ? std::filesystem::path(out) : root_ / "out";
  out_ /= name;
  std::filesystem::create_directories(out_);
  trace_file_ = root_ / "trace.txt";
  browser_file_ = root_ / "browser.txt";

  // A "browser" that records what it was asked to open: the desktop's https handler in the
  // test's own XDG folders.
  auto script = root_ / "record-url";
  write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_file_.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The data and config folders are the ones launch passes as XDG_DATA_HOME and XDG_CONFIG_HOME,
  // which is how the program's desktop lookup finds this handler.
  write_file(root_ / "data/applications/test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\nNoDisplay=true\n");
  write_file(root_ / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
             "x-scheme-handler/http=test-browser.desktop\n");
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(root_ / "cache");

  site_ = testing::FakeSite::start();
}

void GuiTest::TearDown() {
  // Null when an assertion ended SetUp early; TearDown runs even then.
  if (site_) site_->stop();
  if (!HasFailure()) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  } else {
    std::printf("kept for a look: %s (trace: %s)\n", root_.c_str(), trace_file_.c_str());
    for (const auto& line : trace()) std::printf("  trace: %s\n", line.c_str());
  }
}

// The environment is layered: the inherited variables, then the test's own, then extra_env, so a
// later layer replaces an earlier one.
std::unique_ptr<Program> GuiTest::launch(std::vector<std::string> args,
                                         std::map<std::string, std::string> extra_env,
                                         std::function<bool()> in_child) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    // Lower-casing catches both http_proxy and HTTPS_PROXY. An inherited proxy could divert
    // requests meant for the fake site, and inherited QUORVEL_ settings would leak into the run.
    if (platform::text::ascii_lower(name).find("proxy") != std::string::npos ||
        name.starts_with("QUORVEL_"))
      continue;
    env[name] = entry.substr(eq + 1);
  }
  env["HOME"] = (root_ / "home").string();
  env["XDG_CONFIG_HOME"] = (root_ / "config").string();
  env["XDG_DATA_HOME"] = (root_ / "data").string();
  env["XDG_CACHE_HOME"] = (root_ / "cache").string();
  env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  env["NO_AT_BRIDGE"] = "1";
  env["GDK_BACKEND"] = "x11";
  env["QUORVEL_TEST_TRACE"] = trace_file_.string();
  env["QUORVEL_SITE_ORIGIN"] = site_->origin();
  env["QUORVEL_DOWNLOAD_ORIGIN"] = site_->origin();
  // Nothing answers the cloud's routes there; a test that wants the cloud gives its own.
  env["QUORVEL_API_ORIGIN"] = site_->origin();
  for (auto& [k, v] : extra_env) env[k] = v;

  std::vector<std::string> argv_text{program_.empty() ? std::string(QUORVEL_BIN)
                                                      : program_.string()};
  for (auto& a : args) argv_text.push_back(a);
  // These pointers lead into the strings of argv_text, so that vector must be complete first:
  // growing it could move the strings. The same holds for envp and env_text.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Parent and child both set the group, so it exists whichever runs first and stop() can signal
    // it as soon as launch returns.
    setpgid(0, 0);
    if (in_child && !in_child()) _exit(125);
    // execve returns only on failure, and does not search PATH. _exit then skips the exit handlers
    // and stdio buffers copied from the test process.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return std::make_unique<Program>(pid);
}

std::vector<std::string> GuiTest::trace() const {
  return read_lines(trace_file_);
}

// Matches whole lines exactly, including ones written before the call, and reads the trace at
// least once even with a zero timeout.
bool GuiTest::wait_trace(const std::string& line, Ms timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& l : trace()) {
      if (l == line) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(25ms);
  }
}

std::size_t GuiTest::count_trace(const std::string& line) const {
  std::size_t n = 0;
  for (const auto& l : trace()) n += l == line ? 1 : 0;
  return n;
}

std::vector<std::string> GuiTest::browser_urls() const {
  return read_lines(browser_file_);
}

namespace {

// Depth-first search that tests a window before its children. The root is depth 0 and windows down
// to depth 4 are tested, which also reaches a titled window inside a window manager's frame. A
// matching title without an icon does not end the search.
std::vector<unsigned long> icon_below(Display* d, ::Window w, const std::string& title, int depth) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool wanted = title == name;
    XFree(name);
    if (wanted) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, left = 0;
      unsigned char* data = nullptr;
      const Atom icon = XInternAtom(d, "_NET_WM_ICON", False);
      std::vector<unsigned long> out;
      // The length counts 32-bit units, so at most 1048576 items are read. Xlib returns format-32
      // data as an array of unsigned long, even where long has 64 bits, hence the cast below.
      if (XGetWindowProperty(d, w, icon, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count,
                             &left, &data) == Success &&
          data) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        out.assign(longs, longs + count);
      }
      if (data) XFree(data);
      if (!out.empty()) return out;
    }
  }
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  std::vector<unsigned long> found;
  if (depth < 4 && XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && found.empty(); ++i)
      found = icon_below(d, children[i], title, depth + 1);
    if (children) XFree(children);
  }
  return found;
}

}  // namespace

std::vector<unsigned long> GuiTest::window_icon(const std::string& title) const {
  Display* d = display();
  if (!d) return {};
  return icon_below(d, DefaultRootWindow(d), title, 0);
}

void GuiTest::screenshot(const std::string& name) const {
  Display* d = display();
  Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  XImage* image = XGetImage(d, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, attrs.width, attrs.height);
  unsigned char* data = cairo_image_surface_get_data(surface);
  int stride = cairo_image_surface_get_stride(surface);
  cairo_surface_flush(surface);
  for (int y = 0; y < attrs.height; ++y) {
    // The stride is in bytes and may exceed width * 4, so the row offset is added before the cast.
    // Pixels are copied unconverted, which relies on a visual laid out as 0xRRGGBB.
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < attrs.width; ++x)
      row[x] = static_cast<std::uint32_t>(XGetPixel(image, x, y));
  }
  cairo_surface_mark_dirty(surface);
  XDestroyImage(image);
  auto path = out_ / (name + ".png");
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  std::printf("screenshot: %s\n", path.c_str());
}

void GuiTest::click(int x, int y) const {
  Display* d = display();
  // The button events carry no position and act where the pointer is, so the motion comes first.
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

// Presses no modifiers, so on a usual layout "A" types a lower-case a. The key goes to whichever
// window has the input focus.
void GuiTest::key(const char* keysym_name) const {
  Display* d = display();
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym_name));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
}

std::optional<nlohmann::json> GuiTest::wait_report(testing::FakeSite& from, const std::string& kind,
                                                   Ms timeout, const std::string& path) const {
  return from.wait_report(
      [&](const nlohmann::json& r) {
        // A report without the field compares as an empty string; an empty path argument accepts
        // every path.
        return r.value("kind", "") == kind && (path.empty() || r.value("path", "") == path);
      },
      timeout);
}

void TlsSiteTest::SetUp() {
  GuiTest::SetUp();
  // A failed assertion in the base SetUp returns only from that function, so without this check
  // the code below would run with root_ unset.
  if (HasFatalFailure()) return;
  auto pki = testing::make_test_pki({"localhost"}, {"127.0.0.1"});
  secure_ = testing::FakeSite::start({"127.0.0.1", 0, pki.server_chain_pem, pki.server_key_pem});
  ca_file_ = root_ / "test-ca.pem";
  std::ofstream(ca_file_) << pki.ca_pem;
}

void TlsSiteTest::TearDown() {
  if (secure_) secure_->stop();
  GuiTest::TearDown();
}

// Meant as launch's extra_env, where it replaces the plain site's origins. QUORVEL_API_ORIGIN is
// not among them and keeps launch's value unless the caller adds it.
std::map<std::string, std::string> TlsSiteTest::tls_site_env(
    const std::optional<std::filesystem::path>& ca) const {
  std::map<std::string, std::string> env{{"QUORVEL_SITE_ORIGIN", secure_->origin()},
                                         {"QUORVEL_DOWNLOAD_ORIGIN", secure_->origin()}};
  if (ca) env["QUORVEL_TEST_CA"] = ca->string();
  return env;
}

}  // namespace quorvel::gui
