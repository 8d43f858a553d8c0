/*
 * Builds the tray icon and its menu, and keeps the icon in a MainTray that the application
 * manages, where the show, hide and remove calls find it. Each of them tolerates a missing icon.
 */
#include "tray.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "menu.hpp"

namespace quorvel::app {

void build_tray(webshell::App& app, const AppContext& context,
                const std::filesystem::path& cache_folder, bool visible) {
  // Registered before the icon is created, so the state exists with a null icon when creation
  // fails.
  auto state = std::make_shared<MainTray>();
  app.manage(state);
  std::filesystem::path icon_file = cache_folder / "tray" / "quorvel-tray.png";
  if (auto written = platform::tray::write_png(icon_file, context.icon.rgba, WindowIcon::kWidth,
                                               WindowIcon::kHeight);
      !written) {
    app_log("app", fmt::format("the tray icon's image was not written: {}", written.error()));
  }
  platform::tray::TrayOptions options;
  options.id = context.config.identifier;
  options.title = context.config.product_name;
  options.icon_file = icon_file;
  options.menu = {{"tray.open", "Open Quorvel"}, {"", ""}, {"tray.quit", "Quit Quorvel"}};
  // The application manages the state that owns the tray, so a strong handle in the tray's
  // callback would be a cycle that keeps both alive.
  std::weak_ptr<webshell::App> weak = app.shared_from_this();
  options.on_item = [weak](const std::string& id) {
    if (auto locked = weak.lock()) on_menu_event(*locked, id);
  };
  options.visible = visible;
  auto tray = platform::tray::Tray::create(std::move(options));
  if (!tray) {
    app_log("app", fmt::format("no tray icon on this desktop: {}", tray.error()));
    return;
  }
  state->icon = std::move(*tray);
}

void set_tray_visible(webshell::App& app, bool visible) {
  auto state = app.state<MainTray>();
  if (state && state->icon) state->icon->set_visible(visible);
}

void remove_tray(webshell::App& app) {
  if (auto state = app.state<MainTray>()) state->icon.reset();
}

}  // namespace quorvel::app
