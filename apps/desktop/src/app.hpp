// The program's entry and its setup hook.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "generated/app_context.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

// Set by a self-update installed in the background just before it asks the program to exit:
// the program then starts itself again, hidden.
extern std::atomic<bool> RELAUNCH_HIDDEN;

inline constexpr std::string_view kPlatformName = "linux";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// The web view's site data, in the data folder and in the cache folder.
inline constexpr std::string_view kWebsiteDataFolder = "website-data";

struct Folders {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path log;
};

// The XDG base folders followed by the identifier; the log folder is the data folder plus
// "logs". Nothing is created. Fails without a home folder to fall back on.
std::expected<Folders, std::string> resolve_folders(std::string_view identifier);

// The arguments of the relaunch: the program path (when given) and "--background".
std::vector<std::string> relaunch_args(const std::vector<std::string>& args);

// Whether the window starts hidden: the stored background flag is on and an argument (the
// program path included) is exactly "--background".
bool starts_hidden(bool background_setting, const std::vector<std::string>& args);

// The setup hook: runs once on the main thread when the event loop is ready.
std::expected<void, std::string> setup_app(webshell::App& app, const AppContext& context);

// The event-loop callback: at the exit event, relaunches hidden when RELAUNCH_HIDDEN is set.
void on_run_event(webshell::App& app, webshell::RunEvent event);

// The application builder with every facility and handler of the program, in the order the
// shell is handed them. The handlers read `context` only when they run, after it is filled in.
webshell::AppBuilder app_builder(std::shared_ptr<AppContext> context);

// What the generated configuration gives the shell to build the application with: identifier,
// product name and the update facility's feed and key.
webshell::BuildSettings build_settings(const AppContext& context);

// What the app-local scheme serves: the generated files with their types and policies, the
// built-in page naming the site's host.
webshell::AssetResolver asset_resolver(std::shared_ptr<const AppContext> context);

// The whole of the process entry. Answers the exit status.
int run(int argc, char** argv);

}  // namespace quorvel::app
