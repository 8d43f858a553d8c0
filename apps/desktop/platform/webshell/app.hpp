// The web-view application shell: a GtkApplication (single instance over D-Bus) with windows
// that host WebKitGTK web views, an app-local scheme serving embedded files, a command bridge
// from page scripts, page-load/navigation/new-window/download hooks, managed state by type
// and a restart at exit.
//
// Everything that touches GTK or WebKit runs on the main thread; other threads reach it
// through post_to_main / call_on_main (main_thread.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "autostart/autostart.hpp"
#include "deeplink/deeplink.hpp"
#include "webshell/main_thread.hpp"
#include "webshell/menu.hpp"
#include "webshell/window.hpp"

namespace quorvel::webshell {

class App;

// One file served by the app-local scheme.
struct Asset {
  std::vector<std::uint8_t> body;
  std::string content_type;
  // Sent as the "Content-Security-Policy" header when set.
  std::optional<std::string> content_security_policy;
};
// Looks a path ("/index.html") up; nothing when there is no such file.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// The application's event loop, as its run-event callback sees it.
enum class RunEvent {
  ready,  // the loop is ready; the setup hook has just run
  exit,   // the loop has ended; the process is about to end
};

// Where the web views keep what sites store, as a browser keeps it for a profile.
struct WebsiteDataFolders {
  // Local storage, IndexedDB, the cookies ("cookies.sqlite") and the rest that must last.
  std::filesystem::path data;
  // The HTTP disk cache and what else may be lost.
  std::filesystem::path cache;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent)>;
// A second launch's arguments (its program path first) and working folder.
using SecondInstanceHandler =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// The command bridge's view of one call, given to the invoke handler on the main thread.
struct InvokeCall {
  std::string window;              // label of the window whose page made the call
  std::optional<std::string> url;  // that window's web-view address when the call arrived
  std::string message;             // the message as the page's relay posted it (text)
};
// Answers one call with a text; the first answer counts, later ones are ignored. May be
// called from any thread; an unanswered call is answered with an error when let go.
class InvokeReply {
 public:
  struct State;
  explicit InvokeReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void send(std::string text) const;

 private:
  std::shared_ptr<State> state_;
};
using InvokeHandler = std::function<void(App&, InvokeCall, InvokeReply)>;

struct BridgeSettings {
  std::string script_world;     // isolated world of the relay and the message handler
  std::string message_handler;  // window.webkit.messageHandlers.<name>
  std::string relay_script;     // runs in script_world, top frame, at document start
};

// What the update facility is built from: the update feed addresses and the minisign public
// key that every update's signature must verify against.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

// What the program's built-in configuration gives the shell when the application is built.
struct BuildSettings {
  // Also the single-instance bus name and the file name of the desktop entries.
  std::string application_id;
  // The name the desktop shows for the program's entries; the identifier when empty.
  std::string name;
  // For the update facility, when it is registered.
  UpdaterSettings updater;
};

class AppBuilder {
 public:
  AppBuilder() = default;

  // Facilities and handlers, recorded in the order the program registers them.
  AppBuilder& single_instance(SecondInstanceHandler on_second_instance);
  // Link schemes; the program registers them with the desktop later (App::deep_link()).
  AppBuilder& deep_link();
  AppBuilder& url_opener();
  // Start at login, with these arguments after the executable (App::autostart()).
  AppBuilder& autostart(std::vector<std::string> launch_args);
  // The update facility, built from BuildSettings::updater (App::updater()).
  AppBuilder& updater();
  // The menu bar, built once while the application is built; its error fails the build.
  AppBuilder& menu(MenuBuilder build);
  // Receives every chosen item of the menu bar.
  AppBuilder& menu_event_handler(MenuEventHandler handler);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& window_event_handler(WindowEventHandler handler);
  AppBuilder& setup(SetupHook hook);

  // The app-local scheme ("name://localhost/...") and what it serves.
  AppBuilder& app_scheme(std::string scheme, AssetResolver resolver);
  AppBuilder& bridge(BridgeSettings settings);

  // The names of the recorded facilities and handlers, in order.
  const std::vector<std::string>& registered() const { return order_; }

  // Builds the application on the calling thread, which becomes the main thread.
  // `args` are the program's arguments, program path first.
  std::expected<std::shared_ptr<App>, std::string> build(BuildSettings settings,
                                                         std::vector<std::string> args);
  // The same with only the identifier (e.g. "app.quorvel.desktop").
  std::expected<std::shared_ptr<App>, std::string> build(std::string application_id,
                                                         std::vector<std::string> args);

 private:
  friend class App;
  std::vector<std::string> order_;
  SecondInstanceHandler on_second_instance_;
  bool deep_link_ = false;
  bool url_opener_ = false;
  std::optional<std::vector<std::string>> autostart_args_;
  bool updater_ = false;
  MenuBuilder menu_;
  MenuEventHandler menu_event_handler_;
  InvokeHandler invoke_handler_;
  WindowEventHandler window_event_handler_;
  SetupHook setup_;
  std::string scheme_;
  AssetResolver resolver_;
  std::optional<BridgeSettings> bridge_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop until the application quits; calls `on_run_event` on the main thread.
  // Answers the exit status. A second launch hands its arguments to the running program
  // and answers at once.
  int run(RunEventHandler on_run_event);
  // Asks the event loop to end (any thread).
  void exit();

  // The program's start-up arguments (program path first).
  const std::vector<std::string>& args() const;
  // The executable as resolved at start-up (not re-read later: an update may replace it).
  const std::string& executable() const;

  // Main thread, before the first window: the web views keep site data, cookies included, in
  // these folders (made with mode 0700 when missing) and so keep it across runs. Without it
  // they use WebKit's default context, which keeps cookies in memory only. False once a window
  // was made.
  bool keep_website_data(WebsiteDataFolders folders);

  // Main thread only.
  std::expected<Window*, std::string> create_window(WindowOptions options);
  Window* window(std::string_view label);

  // Hands an address to the desktop's default handler. Any thread. True when accepted.
  bool open_url(std::string_view url);

  // The registered facilities; null when the program did not register one.
  const platform::autostart::Autostart* autostart() const;
  const platform::deeplink::DeepLink* deep_link() const;
  const UpdaterSettings* updater() const;

  // Clean-up before exit: closes the windows and gives up the single-instance bus name (so a
  // new process does not hand itself to this one). Then starts the executable anew with
  // `args` (program path excluded), without waiting for it. Main thread, after run().
  bool restart(const std::vector<std::string>& args);
  // Restarts the program in place, as after a self-update: asks the event loop to end; once it
  // has ended and the run-event callback has seen the exit, restart() runs with the arguments
  // this process was started with, and the process ends with status 0 (also when the new one
  // could not be started). Any thread. False when the request cannot be posted (the loop has
  // ended).
  bool restart_in_place();

  // Managed state by type. The first registration of a type wins; later ones are dropped
  // (answer false). Any thread.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return manage_any(std::type_index(typeid(T)), std::move(state));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  Impl& impl() { return *impl_; }

 private:
  bool manage_any(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> state_any(std::type_index type) const;

  friend class AppBuilder;
  std::unique_ptr<Impl> impl_;
  std::optional<platform::autostart::Autostart> autostart_;
  std::optional<platform::deeplink::DeepLink> deep_link_;
  std::optional<UpdaterSettings> updater_;
  mutable std::mutex states_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quorvel::webshell
