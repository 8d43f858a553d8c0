// The built-in page's commands: fallback_state (inline; the FallbackView), fallback_retry
// (direct; probes the site again, answers null) and fallback_get_app (direct; opens the site's
// "/get" page in the browser, answers whether it did). None takes arguments.
#pragma once

#include <memory>
#include <vector>

#include "commands/table.hpp"
#include "shell/fallback.hpp"

namespace quorvel::app {

std::vector<Command> fallback_commands();

// The bodies.
FallbackView fallback_state(Shell& shell);
void fallback_retry(const AppHandle& app, std::shared_ptr<Shell> shell);
bool fallback_get_app(webshell::App& app, Shell& shell);

}  // namespace quorvel::app
