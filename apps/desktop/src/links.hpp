// Links "quorvel://..." handed to the program: as a start-up argument, or by a second launch.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

inline constexpr std::string_view kLinkScheme = "quorvel";
inline constexpr std::size_t kMaxLinkBytes = 64;

struct DeepLink {
  enum class Kind { job, game_by_app, game_by_code, pair, open };
  Kind kind = Kind::open;
  std::string argument;  // job id, app id or code
};

std::optional<DeepLink> parse_deep_link(std::string_view text);
std::string deep_link_text(const DeepLink& link);
// The first argument after the program path that begins with "quorvel:" (ASCII case ignored).
std::optional<std::string> first_link_argument(const std::vector<std::string>& args);

// Main thread.
void handle_deep_link(const AppHandle& app, const std::shared_ptr<Shell>& shell,
                      std::string_view text);
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args);
void show_main_window(webshell::App& app);
// Opens a storefront route in the main window, or only shows what is there without a path.
void navigate_main_window(const AppHandle& app, const std::shared_ptr<Shell>& shell,
                          std::optional<std::string> path);

}  // namespace quorvel::app
