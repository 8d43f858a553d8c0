/*
 * Turns the settings collected by AppBuilder into an App around a GtkApplication, and carries that
 * App from start-up to exit or restart. build() copies the handlers into App::Impl, and run()
 * enters the GLib loop, where the "command-line" signal leads to on_command_line(), which runs the
 * setup hook once or passes a second launch on. Windows live in the map of App::Impl and share one
 * WebKit context, made on the first create_window() call, so the website folders have to be chosen
 * before that. When the loop ends, run() first shuts off posted work, then reports the exit and
 * finally performs a requested restart.
 */
#include "webshell/app.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "fs/files.hpp"
#include "webshell/internal.hpp"

namespace quorvel::webshell {
namespace {

// Asks the kernel's link for the running program first, because args.front() is only what the
// launcher chose to pass. The fallback makes that argument absolute against the current working
// folder. An empty result means neither worked, and App::restart() then answers false.
std::string resolve_executable(const std::vector<std::string>& args) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) return exe.string();
  if (!args.empty()) {
    auto abs = std::filesystem::absolute(args.front(), ec);
    if (!ec) return abs.string();
  }
  return {};
}

// The array GLib returns belongs to the caller, so its strings are copied out before g_strfreev()
// releases it.
std::vector<std::string> command_line_args(GApplicationCommandLine* cmdline) {
  std::vector<std::string> out;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  return out;
}

// Runs in the process that owns the application, both for its own launch and for launches
// forwarded from other processes. The returned number becomes the exit status of the launch being
// handled, so a forwarded one ends with 0.
int on_command_line(GApplication* gapp, GApplicationCommandLine* cmdline, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  if (g_application_command_line_get_is_remote(cmdline)) {
    if (impl.on_second_instance) {
      const gchar* cwd = g_application_command_line_get_cwd(cmdline);
      impl.on_second_instance(*impl.self, command_line_args(cmdline), cwd ? cwd : "");
    }
    return 0;
  }
  if (impl.setup_ran) return 0;
  // Set before the hook runs, so run() still reports RunEvent::exit when setup fails.
  impl.setup_ran = true;
  // GTK has read it by now; programs this one starts get the environment it was given.
  if (std::exchange(impl.unset_gdk_gl, false)) g_unsetenv("GDK_GL");
  // Keep the application alive while setup runs: it may leave no window shown.
  g_application_hold(gapp);
  // A default-constructed result counts as success, so a program without a setup hook goes
  // straight to the ready event.
  std::expected<void, std::string> result;
  if (impl.setup) result = impl.setup(*impl.self);
  g_application_release(gapp);
  if (!result) {
    std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
    // Kept in Impl as well as returned, because run() prefers a non-zero exit_status to what
    // g_application_run() gives.
    impl.exit_status = 1;
    g_application_quit(gapp);
    return 1;
  }
  if (impl.on_run_event) impl.on_run_event(*impl.self, RunEvent::ready);
  return 0;
}

// True when GTK will certainly open an X11 display: GDK_BACKEND says x11, or nothing lets it
// reach a Wayland compositor (it tries one before X11, through WAYLAND_SOCKET, WAYLAND_DISPLAY or
// the default "wayland-0" socket).
bool opens_x11_display() {
  const char* backend = g_getenv("GDK_BACKEND");
  // Only the exact value counts: a list such as "x11,wayland" answers false, since GTK might then
  // open something other than X11.
  if (backend && *backend) return g_str_equal(backend, "x11");
  if (g_getenv("WAYLAND_SOCKET") || (g_getenv("WAYLAND_DISPLAY") && *g_getenv("WAYLAND_DISPLAY")))
    return false;
  if (const char* runtime = g_getenv("XDG_RUNTIME_DIR")) {
    std::error_code ec;
    // A check that fails with an error counts as a possible Wayland socket, which keeps the answer
    // to the certain cases.
    if (std::filesystem::exists(std::filesystem::path(runtime) / "wayland-0", ec) || ec)
      return false;
  }
  return g_getenv("DISPLAY") != nullptr;
}

// Cancels the download unless it comes from a view of one of the shell's windows and that window
// allows the address. A download tied to no known window is therefore refused.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  WebKitURIRequest* request = webkit_download_get_request(download);
  std::string url = request ? webkit_uri_request_get_uri(request) : "";
  Window* window = window_of_view(impl, webkit_download_get_web_view(download));
  bool allow = window && window_allows_download(*window, url);
  if (!allow) webkit_download_cancel(download);
}

// A context whose website data lives in `folders`, cookies in an SQLite file there: WebKit's
// default keeps cookies in memory only and its data in folders named after the executable.
GRef<WebKitWebContext> context_keeping_data(const WebsiteDataFolders& folders) {
  // Done before WebKit gets the paths, so that it finds the folders already private. A failure is
  // only logged, and the context is still built on the same paths.
  for (const auto* folder : {&folders.data, &folders.cache}) {
    // WebKit makes a missing folder itself, but not private.
    if (auto made = platform::fs::make_private_folder(*folder); !made) {
      g_warning("the web view's folder %s could not be made: %s", folder->c_str(),
                made.error().message().c_str());
    }
  }
  auto manager = GRef<WebKitWebsiteDataManager>::adopt(
      webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                      "base-cache-directory", folders.cache.c_str(), nullptr));
  const auto cookies = folders.data / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The new context holds its own reference to the manager, so the local one may go when this
  // function returns.
  return GRef<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
}

}  // namespace

// --- AppBuilder ---

AppBuilder& AppBuilder::single_instance(SecondInstanceHandler on_second_instance) {
  // build() takes single-instance mode from whether a handler is held: an empty one still records
  // the name but leaves the application non-unique.
  on_second_instance_ = std::move(on_second_instance);
  order_.push_back("single-instance");
  return *this;
}

AppBuilder& AppBuilder::deep_link() {
  deep_link_ = true;
  order_.push_back("deep-link");
  return *this;
}

AppBuilder& AppBuilder::autostart(std::vector<std::string> launch_args) {
  // The optional being set is what marks the facility as registered, so an empty argument list
  // still enables it.
  autostart_args_ = std::move(launch_args);
  order_.push_back("autostart");
  return *this;
}

AppBuilder& AppBuilder::updater() {
  updater_ = true;
  order_.push_back("updater");
  return *this;
}

AppBuilder& AppBuilder::menu(MenuBuilder build) {
  menu_ = std::move(build);
  order_.push_back("app-menu");
  return *this;
}

AppBuilder& AppBuilder::menu_event_handler(MenuEventHandler handler) {
  menu_event_handler_ = std::move(handler);
  order_.push_back("menu-event-handler");
  return *this;
}

AppBuilder& AppBuilder::url_opener() {
  url_opener_ = true;
  order_.push_back("url-opener");
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  order_.push_back("invoke-handler");
  return *this;
}

AppBuilder& AppBuilder::window_event_handler(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  order_.push_back("window-event-handler");
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  order_.push_back("setup");
  return *this;
}

// Unlike the facilities above, this and bridge() add nothing to order_, so registered() does not
// list them. An empty scheme name means none is registered on the web context.
AppBuilder& AppBuilder::app_scheme(std::string scheme, AssetResolver resolver) {
  scheme_ = std::move(scheme);
  resolver_ = std::move(resolver);
  return *this;
}

AppBuilder& AppBuilder::bridge(BridgeSettings settings) {
  bridge_ = std::move(settings);
  return *this;
}

std::expected<std::shared_ptr<App>, std::string> AppBuilder::build(std::string application_id,
                                                                   std::vector<std::string> args) {
  BuildSettings settings;
  settings.application_id = std::move(application_id);
  return build(std::move(settings), std::move(args));
}

std::expected<std::shared_ptr<App>, std::string> AppBuilder::build(BuildSettings settings,
                                                                   std::vector<std::string> args) {
  const std::string& application_id = settings.application_id;
  if (!g_application_id_is_valid(application_id.c_str())) {
    return std::unexpected("the application identifier is not valid: " + application_id);
  }
  // Comes before the menu builder and other program code can run, because on_main_thread() and
  // post_to_main() compare against the thread claimed here.
  claim_main_thread();
  auto impl = std::make_unique<App::Impl>();
  impl->application_id = application_id;
  impl->executable = resolve_executable(args);
  impl->args = std::move(args);
  impl->single_instance = static_cast<bool>(on_second_instance_);
  impl->on_second_instance = on_second_instance_;
  impl->url_opener = url_opener_;
  impl->invoke_handler = invoke_handler_;
  impl->window_event_handler = window_event_handler_;
  impl->menu_event_handler = menu_event_handler_;
  impl->setup = setup_;
  impl->scheme = scheme_;
  impl->resolver = resolver_;
  impl->bridge = bridge_;
  // With this flag GApplication emits "command-line" for launches instead of "activate". Adding
  // the non-unique flag keeps a launch from being forwarded to a process already running.
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!impl->single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  impl->gtk_app = gtk_application_new(application_id.c_str(), flags);
  if (!impl->gtk_app) return std::unexpected("the application could not be created");
  auto app = std::make_shared<App>(std::move(impl));
  // Impl is created before its App, so the back pointer can only be filled in here; the callbacks
  // pass *impl.self to the program's handlers.
  app->impl().self = app.get();
  const std::string& exe = app->impl().executable;
  std::string name = settings.name.empty() ? application_id : settings.name;
  if (deep_link_) app->deep_link_.emplace(application_id, name, exe);
  if (autostart_args_) app->autostart_.emplace(application_id, name, exe, *autostart_args_);
  if (updater_) app->updater_ = std::move(settings.updater);
  if (menu_) {
    // Runs after the facilities are in place, so the builder can already reach them through the
    // App it is given.
    auto menu = menu_(*app);
    if (!menu) return std::unexpected(menu.error());
    if (auto installed = install_menu(app->impl(), *menu); !installed) {
      return std::unexpected(installed.error());
    }
  }
  g_signal_connect(app->impl().gtk_app, "command-line", G_CALLBACK(on_command_line), &app->impl());
  return app;
}

// --- App ---

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  if (impl_ && impl_->gtk_app) {
    // The windows go first, while the application object they were made for is still referenced.
    impl_->windows.clear();
    g_object_unref(impl_->gtk_app);
  }
}

int App::run(RunEventHandler on_run_event) {
  impl_->on_run_event = std::move(on_run_event);
  // On X11, GTK probes OpenGL as it opens the display to pick visuals for GL drawing, loading the
  // GL driver: tens of milliseconds before the window can exist. The web view never draws through
  // GDK's GL there (WebKit uses an EGL display of its own and paints the frames with cairo), and
  // no other widget uses GL. On Wayland WebKit shares GDK's GL, so it is left alone.
  if (opens_x11_display() && !g_getenv("GDK_GL")) {
    // Records that the variable was set here, so on_command_line() removes it again and a value
    // the user set is left untouched.
    impl_->unset_gdk_gl = g_setenv("GDK_GL", "disable", TRUE);
  }
  std::vector<char*> argv;
  // These pointers refer to the strings in impl_->args, which therefore must not change while the
  // loop runs.
  for (auto& a : impl_->args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The closing null is not counted: three arguments make four entries and an argc of 3.
  int status = g_application_run(G_APPLICATION(impl_->gtk_app), static_cast<int>(argv.size() - 1),
                                 argv.data());
  // Comes before the exit event: closures still pending are dropped, which wakes callers waiting
  // on them, and later posts are refused.
  end_main_loop_work();
  if (impl_->exit_status != 0) status = impl_->exit_status;
  // setup_ran stays false in a process that only handed its launch to a running one, so that
  // process reports no exit event.
  if (impl_->setup_ran && impl_->on_run_event) impl_->on_run_event(*this, RunEvent::exit);
  if (impl_->restart_in_place) {
    const auto& args = impl_->args;
    // Drops the program path, since restart() puts the executable first itself: {"app",
    // "--hidden"} becomes {"--hidden"}. The empty case is split off because begin() + 1 would run
    // past the end.
    restart(std::vector<std::string>(args.empty() ? args.begin() : args.begin() + 1, args.end()));
    // _Exit() skips destructors and stdio's own flushing, so buffered output has to be written
    // here.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return status;
}

void App::exit() {
  GtkApplication* gtk_app = impl_->gtk_app;
  // Called on the main thread this quits at once; from another thread it waits for a later turn of
  // the loop.
  post_to_main([gtk_app] { g_application_quit(G_APPLICATION(gtk_app)); });
}

bool App::restart_in_place() {
  Impl* impl = impl_.get();
  return post_to_main([impl] {
    // The flag is set in the same closure as the quit, so it is written on the main thread and is
    // in place before run() looks at it.
    impl->restart_in_place = true;
    g_application_quit(G_APPLICATION(impl->gtk_app));
  });
}

const std::vector<std::string>& App::args() const {
  return impl_->args;
}

const std::string& App::executable() const {
  return impl_->executable;
}

bool App::keep_website_data(WebsiteDataFolders folders) {
  // The context takes its folders when it is made, so a later choice could not reach it.
  if (!on_main_thread() || impl_->context) return false;
  impl_->website_data = std::move(folders);
  return true;
}

std::expected<Window*, std::string> App::create_window(WindowOptions options) {
  if (!on_main_thread()) return std::unexpected("windows are made on the main thread");
  if (impl_->windows.contains(options.label)) {
    return std::unexpected("a window labelled " + options.label + " exists already");
  }
  // The context has to exist before the window's web view. It stays even when make_window() fails,
  // and keep_website_data() answers false from then on.
  impl_->prepare_web_context();
  // Copied first, because options is moved into make_window() and the label is still needed as the
  // map key.
  std::string label = options.label;
  auto window = make_window(*impl_, std::move(options));
  if (!window) return std::unexpected(window.error());
  // The map keeps ownership; the caller's pointer is good only until the window is forgotten or
  // the App is destroyed.
  Window* raw = window->get();
  impl_->windows.emplace(label, std::move(*window));
  return raw;
}

Window* App::window(std::string_view label) {
  // The map has no lock, so it is read on the main thread only.
  if (!on_main_thread()) return nullptr;
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

bool App::open_url(std::string_view url) {
  if (!impl_->url_opener) return false;
  // A string_view need not end in a null byte, which the C call requires.
  std::string text(url);
  GErrorHolder error;
  return g_app_info_launch_default_for_uri(text.c_str(), nullptr, error.out());
}

const platform::autostart::Autostart* App::autostart() const {
  return autostart_ ? &*autostart_ : nullptr;
}

const platform::deeplink::DeepLink* App::deep_link() const {
  return deep_link_ ? &*deep_link_ : nullptr;
}

const UpdaterSettings* App::updater() const {
  return updater_ ? &*updater_ : nullptr;
}

bool App::restart(const std::vector<std::string>& args) {
  if (!on_main_thread()) return false;
  for (auto& [label, window] : impl_->windows) window->hide();
  // Give up the bus name and wait until the bus has done so: otherwise the new process
  // would find this one still registered and hand its arguments to it.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl_->gtk_app))) {
    GErrorHolder error;
    // Blocks for at most 5000 ms. An error or timeout does not stop the restart, which goes on to
    // start the new process.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", impl_->application_id.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out());
    if (reply) g_variant_unref(reply);
  }
  if (impl_->executable.empty()) return false;
  std::vector<char*> argv;
  argv.push_back(impl_->executable.data());
  // The spawn call wants mutable char pointers, so they point into this copy, which lives until
  // the call returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  GErrorHolder error;
  // True means the new process was started, not that it came up properly. Without
  // G_SPAWN_SEARCH_PATH the executable is used as a path and not looked up in PATH.
  return g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       error.out());
}

bool App::manage_any(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mutex_);
  // emplace() leaves an existing entry alone, and its flag tells the caller whether this state was
  // the first of its type.
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(type);
  // Returns a shared owner, so the state stays alive for the caller after the lock is released.
  return it == states_.end() ? nullptr : it->second;
}

// --- App::Impl ---

void App::Impl::prepare_web_context() {
  if (context) return;
  // The two branches differ in ownership: a newly made context is already ours, while WebKit's
  // default one is borrowed and needs a reference of its own.
  context = website_data ? context_keeping_data(*website_data)
                         : GRef<WebKitWebContext>::retain(webkit_web_context_get_default());
  if (!scheme.empty()) {
    register_app_scheme(*this, context.get());
  }
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);
}

void App::Impl::forget_window(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return;
  // Destroyed from within a GTK signal of the window: let it go on a later turn.
  auto* doomed = it->second.release();
  windows.erase(it);
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<Window*>(p);
        return G_SOURCE_REMOVE;
      },
      doomed);
}

}  // namespace quorvel::webshell
