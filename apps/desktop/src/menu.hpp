// The application menu, the handler of every item of the application and tray menus, and the
// window-event handler that hides the main window on close while the program runs in the
// background. All on the main thread.
#pragma once

#include <expected>
#include <string>

#include "webshell/app.hpp"

namespace quorvel::app {

inline constexpr std::string_view kLogOpenedLine = "the log was opened from the menu";

// The menu bar: "Back", "Library" and the menu "Quorvel" (Forward, Reload, Show Log File,
// Quit Quorvel), with their identifiers and accelerators.
std::expected<webshell::Menu, std::string> build_app_menu(webshell::App& app);

// Acts on the identifier of a chosen item; an identifier it does not know is ignored.
void on_menu_event(webshell::App& app, const std::string& id);

// Answers true to keep the window: a close request of the main window while the background
// setting is on hides it instead.
bool on_window_event(webshell::App& app, const std::string& label, webshell::WindowEvent event);

// Shows "quorvel.log" in the desktop's file manager, writing a first line when there is no
// file yet. Nothing without a registered log.
void show_log_file(webshell::App& app);

}  // namespace quorvel::app
