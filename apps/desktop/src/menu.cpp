/*
 * Turns chosen menu and tray items into actions, matched by identifier string. The quit, open and
 * log items are handled before the shell state is looked up, so they work without it, while the
 * navigation items do nothing when it is absent. Library and Reload start a site probe instead of
 * steering the window directly, and Back does the same when the window is not on a storefront
 * route.
 */
#include "menu.hpp"

#include <sys/stat.h>

#include "links.hpp"
#include "log.hpp"
#include "reveal/reveal.hpp"
#include "settings.hpp"
#include "shell/page_delivery.hpp"
#include "shell/shell.hpp"
#include "site.hpp"

namespace quorvel::app {
namespace {

using webshell::MenuEntry;

// The storefront route that the main window shows, with the window; nothing otherwise.
struct ShownRoute {
  webshell::Window* window = nullptr;
  bool on_route = false;
};

// A window that reports no address counts as off route. `on_route` is set only after a window was
// found, so it being true implies that `window` is not null.
ShownRoute shown_route(webshell::App& app, const Shell& shell) {
  ShownRoute shown;
  shown.window = main_window(app);
  if (!shown.window) return shown;
  auto url = shown.window->url();
  shown.on_route = url && is_in_app_route(shell.site, *url);
  return shown;
}

void go_back(webshell::App& app, const std::shared_ptr<Shell>& shell) {
  auto shown = shown_route(app, *shell);
  if (!shown.window) return;
  if (!shown.on_route) {
    start_site_probe(app.shared_from_this(), shell, ProbeTarget::Default());
    return;
  }
  // A storefront opened from the built-in page has no entry to go back to: go to the library.
  std::string library(site_url_with_path(shell->site, "/library").buffer());
  // The page makes the choice because only it knows its history. history.length counts the current
  // entry, so 1 means there is nothing to go back to. The address is inserted as a JSON string
  // literal, which keeps its characters from ending the script's string.
  shown.window->eval("if(history.length>1){history.back()}else{location.assign(" +
                     json_string_literal(library) + ")}");
}

void go_forward(webshell::App& app, const Shell& shell) {
  auto shown = shown_route(app, shell);
  if (shown.on_route) shown.window->eval("history.forward()");
}

}  // namespace

// No path here returns an error. The identifiers must stay equal to the strings that on_menu_event
// compares.
std::expected<webshell::Menu, std::string> build_app_menu(webshell::App&) {
  return webshell::Menu{
      MenuEntry::item("go.back", "Back", "Alt+Left"),
      MenuEntry::item("go.library", "Library", "CmdOrCtrl+Shift+L"),
      MenuEntry::submenu(
          "Quorvel", {MenuEntry::item("go.forward", "Forward", "Alt+Right"),
                      MenuEntry::item("go.reload", "Reload", "CmdOrCtrl+R"), MenuEntry::separator(),
                      MenuEntry::item("app.log", "Show Log File"), MenuEntry::separator(),
                      MenuEntry::item("app.quit", "Quit Quorvel", "Ctrl+Q")}),
  };
}

void on_menu_event(webshell::App& app, const std::string& id) {
  if (id == "app.quit" || id == "tray.quit") {
    app.exit();
    return;
  }
  if (id == "tray.open") {
    show_main_window(app);
    return;
  }
  if (id == "app.log") {
    show_log_file(app);
    return;
  }
  auto shell = app.state<Shell>();
  if (!shell) return;
  if (id == "go.back") {
    go_back(app, shell);
  } else if (id == "go.forward") {
    go_forward(app, *shell);
  } else if (id == "go.library") {
    start_site_probe(app.shared_from_this(), shell, ProbeTarget::Default());
  } else if (id == "go.reload") {
    start_site_probe(app.shared_from_this(), shell, ProbeTarget::Reload());
  }
}

bool on_window_event(webshell::App& app, const std::string& label, webshell::WindowEvent event) {
  if (label != kMainWindow || event != webshell::WindowEvent::close_requested) return false;
  auto settings = app.state<Settings>();
  // Without settings the background mode counts as off, so the close goes ahead.
  if (!settings || !settings->background()) return false;
  if (webshell::Window* window = main_window(app)) window->hide();
  return true;
}

void show_log_file(webshell::App& app) {
  auto log = app.state<Log>();
  if (!log) return;
  std::filesystem::path file = log->dir() / kLogFileName;
  struct stat st {};
  // Logging a line creates the file, so the file manager has something to show. The write never
  // throws, so the reveal is attempted even if it failed.
  if (::stat(file.c_str(), &st) != 0) write_log_line(*log, "app", kLogOpenedLine);
  platform::reveal::reveal_file(file);
}

}  // namespace quorvel::app
