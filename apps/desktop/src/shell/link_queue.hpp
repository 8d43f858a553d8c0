// The incoming-link queue: links handed to the program wait here until the storefront shows
// one of its routes, then reach it as "qv:deep_link" events.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

inline constexpr std::size_t kMaxKeptLinks = 16;

// Keeps an incoming link for the storefront (at most 16 wait). Any thread.
void queue_link(Shell& shell, std::string text);
// Hands every kept link to the storefront when `url` is one of its routes. Main thread.
void deliver_deep_links(webshell::Window& window, Shell& shell, std::string_view url);
// The same for the address the main window shows now. Any thread.
void deliver_deep_links_now(const AppHandle& app, std::shared_ptr<Shell> shell);

}  // namespace quorvel::app
