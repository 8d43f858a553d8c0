// The shell's private parts, shared by app.cpp and window.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "webshell/app.hpp"
#include "webshell/gobject.hpp"

namespace quorvel::webshell {

struct App::Impl {
  App* self = nullptr;
  std::string application_id;
  std::vector<std::string> args;
  std::string executable;
  SecondInstanceHandler on_second_instance;
  bool single_instance = false;
  bool url_opener = false;
  InvokeHandler invoke_handler;
  WindowEventHandler window_event_handler;
  MenuEventHandler menu_event_handler;
  SetupHook setup;
  RunEventHandler on_run_event;
  std::string scheme;
  AssetResolver resolver;
  std::optional<BridgeSettings> bridge;

  GtkApplication* gtk_app = nullptr;
  bool setup_ran = false;
  std::optional<WebsiteDataFolders> website_data;
  // The web views' context, made with the first window; unset before.
  GRef<WebKitWebContext> context;
  // GDK_GL was set for GTK's start only (see App::run).
  bool unset_gdk_gl = false;
  int exit_status = 0;
  // Set on the main thread by restart_in_place(); read there when the loop has ended.
  bool restart_in_place = false;
  // Windows by label; a window leaves the map when it is destroyed.
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;

  // Makes the web views' context once (see App::keep_website_data) with the app-local scheme
  // and the download watch.
  void prepare_web_context();
  void forget_window(const std::string& label);
};

// Creates a window's GTK and WebKit parts; defined in window.cpp.
std::expected<std::unique_ptr<Window>, std::string> make_window(App::Impl& app,
                                                                WindowOptions options);
// Sets the menu bar of the application windows and one action per item; defined in menu.cpp.
std::expected<void, std::string> install_menu(App::Impl& app, const Menu& menu);
// Serves the app-local scheme of `app` on `context`.
void register_app_scheme(App::Impl& app, WebKitWebContext* context);
// Asks the window's download hook; no hook refuses.
bool window_allows_download(Window& window, const std::string& url);
// The window whose web view this is, if it is one of ours.
Window* window_of_view(App::Impl& app, WebKitWebView* view);
// The host of the https address `uri` when `certificate` (with the chain the server sent) is
// a valid server certificate for that host and chains to an authority of `trusted`; nothing
// otherwise.
std::optional<std::string> trusted_tls_host(GTlsDatabase* trusted, GTlsCertificate* certificate,
                                            const char* uri);

}  // namespace quorvel::webshell
