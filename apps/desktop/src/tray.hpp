// The program's tray icon: "Open Quorvel" and "Quit Quorvel", visible while the background
// setting is on. A desktop without the AppIndicator library has no tray; the program runs on.
// Main thread only.
#pragma once

#include <filesystem>
#include <memory>

#include "generated/app_context.hpp"
#include "tray/tray.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

// The managed state that holds the tray icon; `icon` is null when there is no tray.
struct MainTray {
  std::unique_ptr<platform::tray::Tray> icon;
};

// Builds the icon from the program's window icon (written as a PNG into `cache_folder`) with its
// menu, whose items reach on_menu_event, and registers MainTray. Without a tray, one log line.
void build_tray(webshell::App& app, const AppContext& context,
                const std::filesystem::path& cache_folder, bool visible);

// Shows or hides the icon; nothing without one.
void set_tray_visible(webshell::App& app, bool visible);

// Takes the icon off the desktop's tray (before a restart).
void remove_tray(webshell::App& app);

}  // namespace quorvel::app
