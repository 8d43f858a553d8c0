/*
 * Starts the program and joins its parts. run() registers handlers that share one AppContext by
 * pointer, fills that context on a separate thread, then builds the application and enters its
 * event loop. The setup hook resolves the folders, opens the log, puts shared state into the
 * application with app.manage, creates the window hidden, and then starts the tray, link handling,
 * the site probe and the self-update task. Its first failing step ends the setup with an error. At
 * the exit event the process either ends with the loop's status or relaunches itself hidden.
 */
#include "app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "agent/loop.hpp"
#include "commands/push.hpp"
#include "desktop_entry/desktop_entry.hpp"
#include "links.hpp"
#include "log.hpp"
#include "menu.hpp"
#include "native.hpp"
#include "navigation.hpp"
#include "runtime/runtime.hpp"
#include "settings.hpp"
#include "shell/bridge.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/fallback.hpp"
#include "shell/shell.hpp"
#include "site.hpp"
#include "test_hooks.hpp"
#include "tray.hpp"
#include "update/last_update_failure.hpp"
#include "update/self_update.hpp"

namespace quorvel::app {

std::atomic<bool> RELAUNCH_HIDDEN{false};

namespace {

using webshell::App;

// Runs generated_context() on a thread of its own with an 8 MiB stack and waits for it.
struct ContextRun {
  // Stays empty until the thread has stored a context or an error, so the waiting side can tell a
  // run that left nothing from one that failed.
  std::optional<std::expected<AppContext, std::string>> result;
};

// Start routine in the form pthreads asks for. The pointer leads to a ContextRun in the waiting
// caller's frame, which stays valid because the caller joins this thread before it returns.
void* context_thread(void* data) {
  auto* run = static_cast<ContextRun*>(data);
  // An exception that escaped a thread's start routine would end the process, so a std::exception
  // is turned into an error text that travels back through the result.
  try {
    run->result = generated_context();
  } catch (const std::exception& e) {
    run->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

// Ends a failed start with status 1. _Exit runs no destructors or exit handlers and need not flush
// stdio, so the streams are flushed by hand first.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// Uses pthreads directly because std::thread has no setting for the stack size.
std::expected<AppContext, std::string> context_on_own_thread() {
  ContextRun run;
  pthread_attr_t attr;
  pthread_t thread;
  // The chain stops at the first call that fails, so the thread is never created with the default
  // stack instead; stop() ends the process and `thread` is not used unset.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextThreadStack) != 0 ||
      pthread_create(&thread, &attr, context_thread, &run) != 0) {
    stop("unable to create thread with 8MiB stack");
  }
  // The attributes matter only while the thread is being created, so they can be destroyed before
  // it has finished.
  pthread_attr_destroy(&attr);
  // The thread writes into `run`, a local of this function: reading the result or returning before
  // the join would race with that write.
  pthread_join(thread, nullptr);
  if (!run.result) return std::unexpected(std::string("no configuration was made"));
  return std::move(*run.result);
}

// The page-load and new-window callbacks hold the application weakly and lock it for each event,
// so the window's options do not keep it alive and an event after its end is dropped. The Shell is
// held strongly.
webshell::WindowOptions main_window_options(const AppHandle& app, std::shared_ptr<Shell> shell,
                                            const Folders& folders) {
  std::weak_ptr<App> weak = app;
  webshell::WindowOptions o;
  o.label = std::string(kMainWindow);
  o.title = "Quorvel";
  o.width = 1180;
  o.height = 800;
  o.min_width = 720;
  o.min_height = 540;
  // Created hidden; setup_app shows it as a late step, unless this is a background start.
  o.visible = false;
  o.url = built_in_page_url();
  o.init_script = std::string(page_init_script());
  o.on_page_load = [weak, shell](webshell::Window& window, const std::string& url,
                                 webshell::PageLoadEvent event, webshell::LoadFailure failure) {
    if (auto locked = weak.lock()) page_load_handler(locked, shell, window, url, event, failure);
  };
  o.navigation = main_navigation_rules(weak, shell);
  // Has to follow the assignment above, which replaces the whole rules object and would discard a
  // folder set earlier.
  o.navigation.rule_store = (folders.cache / "content-rules").string();
  o.on_new_window = [weak, shell](webshell::Window&, const std::string& url) {
    if (auto locked = weak.lock()) new_window_handler(*locked, *shell, url);
  };
  o.on_download = [](webshell::Window&, const std::string& url) { return download_handler(url); };
  o.extra_ca_file = test_ca_file();
  return o;
}

}  // namespace

// The returned function shares ownership of the context and looks files up only when called. A
// path without a file answers nothing.
webshell::AssetResolver asset_resolver(std::shared_ptr<const AppContext> context) {
  return [context](std::string_view path) -> std::optional<webshell::Asset> {
    auto body = context->assets.get(path);
    if (!body) return std::nullopt;
    webshell::Asset asset;
    asset.body = std::move(*body);
    // Only the built-in page is rewritten. If the configured site address does not parse, the page
    // is served as generated.
    if (path == "/index.html") {
      if (auto site = parse_url(context->config.origins.site))
        asset.body = with_site_host(std::move(asset.body), *site);
    }
    asset.content_type =
        std::string(context->assets.content_type(path).value_or("application/octet-stream"));
    asset.content_security_policy = context->assets.content_security_policy(path);
    return asset;
  };
}

// Each base folder is looked up in turn and the first failure is returned. With a data base of
// /home/u/.local/share and the identifier app.id, data becomes /home/u/.local/share/app.id and log
// the "logs" folder in it. The identifier must be relative, since joining an absolute path would
// replace the base.
std::expected<Folders, std::string> resolve_folders(std::string_view identifier) {
  auto config = platform::desktop_entry::user_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::unexpected(config.error());
  auto data = platform::desktop_entry::user_folder("XDG_DATA_HOME", ".local/share");
  if (!data) return std::unexpected(data.error());
  auto cache = platform::desktop_entry::user_folder("XDG_CACHE_HOME", ".cache");
  if (!cache) return std::unexpected(cache.error());
  Folders folders;
  folders.config = *config / identifier;
  folders.data = *data / identifier;
  folders.cache = *cache / identifier;
  folders.log = folders.data / "logs";
  return folders;
}

// Every argument after the program path is dropped, so a link given to the first run is not opened
// again: {"/bin/q", "x:y"} becomes {"/bin/q", "--background"}.
std::vector<std::string> relaunch_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (!args.empty()) out.push_back(args.front());
  out.emplace_back("--background");
  return out;
}

// Both conditions are needed: with the setting off, a start with "--background" still shows the
// window. The comparison is exact, so "--background=1" does not count.
bool starts_hidden(bool background_setting, const std::vector<std::string>& args) {
  if (!background_setting) return false;
  for (const auto& arg : args) {
    if (arg == "--background") return true;
  }
  return false;
}

std::expected<void, std::string> setup_app(App& app, const AppContext& context) {
  auto folders = resolve_folders(context.config.identifier);
  if (!folders) return std::unexpected(folders.error());

  auto log = std::make_shared<Log>(folders->log);
  write_log_line(*log, "app",
                 fmt::format("Quorvel {} started on {}", context.package.version, kPlatformName));
  // app_log takes no log argument, so the log is registered before the spawn logger and the later
  // steps that write through it.
  register_app_log(log);
  app.manage(log);
  platform::set_spawn_logger([](std::string_view line) { app_log("app", line); });

  auto settings_path = folders->config / kSettingsFileName;
  auto settings = std::make_shared<Settings>(settings_path, read_stored(settings_path));
  // Read once, so the tray and the decision to show the window work from the same value.
  bool background = settings->background();
  app.manage(settings);

  app.manage(std::make_shared<LastUpdateFailure>());

  auto site = parse_url(context.config.origins.site);
  if (!site || site->host().empty())
    return std::unexpected(std::string("the production origin is a URL"));
  std::string version = context.package.version;
  auto http_settings = shell_client_settings(fmt::format("Quorvel-Desktop/{}", version));
  http_settings.extra_ca_file = test_ca_file();
  auto http = platform::net::HttpClient::create(std::move(http_settings));
  if (!http) {
    app_log("app",
            fmt::format("the shell's HTTP client falls back to the defaults: {}", http.error()));
    // This second try gives up the settings made above, including the extra authorities, to keep
    // the start going. Only if it fails too does the setup end with an error.
    http = platform::net::HttpClient::create(platform::net::ClientSettings{});
  }
  if (!http) return std::unexpected(http.error());
  auto shell = std::make_shared<Shell>(*site, version, context.config.origins.download, *http);
  app.manage(shell);

  // The core, its host, the agent and Native. The agent loop starts before any window exists:
  // it reaches the window only through the host, which copes without one.
  AppHandle handle = app.shared_from_this();
  auto native = assemble_native(
      handle, core_config(context.config.origins.api, version, folders->data, folders->cache,
                          core_test_hooks(), test_hooks_enabled(), test_ca_file()));
  if (!native) return std::unexpected(native.error());
  agent::spawn_agent_loop((*native)->agent);
  app.manage(*native);
  app.manage(std::make_shared<Push>());

  // Sites' data and cookies last across runs, as in a browser, in the program's own folders.
  app.keep_website_data({folders->data / kWebsiteDataFolder, folders->cache / kWebsiteDataFolder});
  auto options = main_window_options(handle, shell, *folders);
  options.icon_rgba.assign(context.icon.rgba.begin(), context.icon.rgba.end());
  options.icon_width = WindowIcon::kWidth;
  options.icon_height = WindowIcon::kHeight;
  auto window = app.create_window(std::move(options));
  if (!window) return std::unexpected(window.error());

  build_tray(app, context, folders->cache, background);

  // Without the scheme registered the program still runs; links then reach it only as
  // arguments given by hand.
  if (const auto* deep_link = app.deep_link()) {
    (void)deep_link->register_schemes(context.config.plugins.deep_link_schemes);
  }

  // Covers a link given to this first process; arguments of a later start arrive through the
  // single_instance handler instead. The window already exists here but has not been shown by this
  // function.
  if (auto link = first_link_argument(app.args())) handle_deep_link(handle, shell, *link);

  if (!starts_hidden(background, app.args())) {
    (*window)->show();
    (*window)->focus();
  }
  // Set before the probe and the update task are started, so both find it true.
  shell->started.exchange(true);
  start_site_probe(handle, shell, ProbeTarget::Default());
  spawn_self_update_task(handle);
  return {};
}

// Any other event, or an exit without the flag, returns at once and leaves the ending of the
// process to run().
void on_run_event(App& app, webshell::RunEvent event) {
  if (event != webshell::RunEvent::exit || !RELAUNCH_HIDDEN.load()) return;
  // Removed explicitly, because the _Exit below runs no destructors that could do it.
  remove_tray(app);
  std::vector<std::string> args = relaunch_args(app.args());
  // Drops the program path at the front, so that restart is handed just {"--background"}.
  args.erase(args.begin());
  app.restart(args);
  std::fflush(nullptr);
  std::_Exit(0);
}

// run() calls this while the context is still empty, so nothing here may read it directly; the
// lambdas keep the pointer and look inside when they are called.
webshell::AppBuilder app_builder(std::shared_ptr<AppContext> context) {
  webshell::AppBuilder builder;
  builder.single_instance([](App& app, std::vector<std::string> second_args, std::string) {
    on_second_instance(app.shared_from_this(), second_args);
  });
  builder.deep_link();
  builder.url_opener();
  // Must stay the same text that starts_hidden looks for, or a start at login would open the
  // window.
  builder.autostart({"--background"});
  builder.updater();
  builder.menu(build_app_menu);
  builder.menu_event_handler(on_menu_event);
  builder.invoke_handler([context](App& app, webshell::InvokeCall call,
                                   webshell::InvokeReply reply) {
    handle_bridge_call(app.shared_from_this(), context->access, std::move(call), std::move(reply));
  });
  builder.window_event_handler(on_window_event);
  builder.setup([context](App& app) { return setup_app(app, *context); });
  return builder;
}

webshell::BuildSettings build_settings(const AppContext& context) {
  webshell::BuildSettings settings;
  settings.application_id = context.config.identifier;
  settings.name = context.config.product_name;
  settings.updater.endpoints = context.config.plugins.updater_endpoints;
  settings.updater.pubkey = context.config.plugins.updater_pubkey;
  return settings;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto context = std::make_shared<AppContext>();
  webshell::AppBuilder builder = app_builder(context);

  // The result is moved into the object that the handlers already point to. Giving `context` a new
  // pointer instead would leave them with the empty one.
  auto generated = context_on_own_thread();
  if (!generated)
    stop("the generated context failed while it was being created: " + generated.error());
  *context = std::move(*generated);

  builder.app_scheme(std::string(kAppLocalScheme), asset_resolver(context));
  builder.bridge({std::string(bridge::kScriptWorld), std::string(bridge::kMessageHandler),
                  std::string(bridge_relay_script())});
  auto app = builder.build(build_settings(*context), args);
  if (!app) stop("Quorvel could not start: " + app.error());

  // Blocks until the loop ends. On a hidden relaunch on_run_event has already ended the process,
  // so this call does not return.
  int status = (*app)->run(on_run_event);
  // Runtime tasks may still hold the application: end here rather than destroy it under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quorvel::app
