// One window with one web view. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::webshell {

class App;
class Window;

enum class PageLoadEvent { started, finished, failed };

// Why a load failed.
enum class LoadFailure {
  none,       // (not a failure)
  cancelled,  // stopped by a newer navigation or by the program
  policy,     // stopped by a navigation, download or content rule
  other,      // network, TLS or anything else
};

// Started / finished for every main-frame load; failed (then no finished) when it failed.
using PageLoadHook =
    std::function<void(Window&, const std::string& url, PageLoadEvent, LoadFailure)>;

// The rules of the window's top frame. A frame inside a page is never judged by them: it may
// load any http(s) address and never reaches `on_refused`.
//
// WebKit does not say whether a navigation is for the top frame or for a frame until its
// answer arrives. So a doubtful http(s) navigation is let go, and two later checks stop it in
// the top frame: content rules stop a top-frame load outside `top_frame_allow` before anything
// is sent, and the answer of a top-frame load that `keeps` refuses is not shown.
struct NavigationRules {
  // May the top frame show this address? Pure; called on the main thread.
  std::function<bool(std::string_view url)> keeps;
  // WebKit content-rule regular expressions of the http(s) addresses that a top-frame load may
  // contact at all (e.g. the site's origin): at least every address that `keeps` accepts.
  std::vector<std::string> top_frame_allow;
  // Called when the top frame was refused an address (after the refusal).
  std::function<void(Window&, const std::string& url)> on_refused;
  // A folder of the program's own where WebKit keeps the compiled rules.
  std::string rule_store;
  // Called once when the rules could not be compiled, with WebKit's reason.
  std::function<void(const std::string& reason)> on_rules_failed;
};

// A page asked for a new window (link target, window.open). No window is ever created.
using NewWindowHook = std::function<void(Window&, const std::string& url)>;
// A download was requested; true lets it go on.
using DownloadHook = std::function<bool(Window&, const std::string& url)>;

enum class WindowEvent { close_requested, destroyed };
// Answers true to keep the window (for close_requested); ignored otherwise.
using WindowEventHandler = std::function<bool(App&, const std::string& label, WindowEvent)>;

struct WindowOptions {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  std::string url;          // first address shown
  std::string init_script;  // page world, top frame only, at the start of every document
  PageLoadHook on_page_load;
  NavigationRules navigation;
  NewWindowHook on_new_window;
  DownloadHook on_download;
  // A PEM file of authorities whose server certificates the web view also accepts: a
  // certificate the system store refuses is allowed for the host of a top-frame load when it
  // chains to one of these and names that host, and the load is started again. Unset: the
  // system store alone.
  std::optional<std::filesystem::path> extra_ca_file;
  // The window's icon: 8-bit RGBA rows from the top, icon_width × icon_height × 4 bytes. None
  // (or a size that does not match): the toolkit's default.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0;
  int icon_height = 0;
};

class Window {
 public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;
  // The web view's current address; nothing when it has none.
  std::optional<std::string> url() const;
  // Starts loading an address. False when it cannot be started.
  bool navigate(const std::string& url);
  // Evaluates a script in the page's own world; its result and any failure are ignored.
  // False when it cannot be started.
  bool eval(const std::string& script);
  void show();
  void hide();
  void focus();
  bool visible() const;
  // Whether the window is minimised; nothing when that cannot be read (not yet realised).
  std::optional<bool> minimized() const;
  // The toolkit's window (a GtkWindow*), for dialogs that belong to this window.
  void* native_window() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::webshell
