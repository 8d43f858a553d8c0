/*
 * Serves the built-in page: reading its state, probing the site again and opening the site's
 * download path in the browser. Each command body fetches the Shell through shell_of and then
 * calls the public function of its command, which does the work on the Shell it is given. Before
 * the Shell exists, each command answers an error instead.
 */
#include "commands/fallback.hpp"

#include <string>

#include "navigation.hpp"
#include "site.hpp"
#include "test_hooks.hpp"

namespace quorvel::app {
namespace {

// The Shell, which the setup hook makes; a call that arrives before it is refused.
std::expected<std::shared_ptr<Shell>, CommandError> shell_of(const CommandContext& context) {
  auto shell = context.app->state<Shell>();
  if (!shell) return std::unexpected(command_error("error", "Quorvel is still starting."));
  return shell;
}

}  // namespace

FallbackView fallback_state(Shell& shell) {
  return fallback_payload(shell);
}

void fallback_retry(const AppHandle& app, std::shared_ptr<Shell> shell) {
  start_site_probe(app, std::move(shell), ProbeTarget::Default());
}

bool fallback_get_app(webshell::App& app, Shell& shell) {
  // Copied into a string within this statement, so the address does not depend on the URL object
  // afterwards.
  std::string url(site_url_with_path(shell.site, "/get").buffer());
  return open_https_throttled(app, shell, url);
}

namespace {

CommandResult state_body(const CommandContext& context, const nlohmann::json&) {
  auto shell = shell_of(context);
  if (!shell) return std::unexpected(shell.error());
  // Read once, so the trace and the answer describe the same state.
  FallbackView view = fallback_state(**shell);
  test_trace(std::string("fallback_state ") + std::string(fallback_state_word(view.state)));
  return view.to_json();
}

CommandResult retry_body(const CommandContext& context, const nlohmann::json&) {
  auto shell = shell_of(context);
  if (!shell) return std::unexpected(shell.error());
  fallback_retry(context.app, *shell);
  // Null says that the probe was asked for, not how it ended.
  return nullptr;
}

CommandResult get_app_body(const CommandContext& context, const nlohmann::json&) {
  auto shell = shell_of(context);
  if (!shell) return std::unexpected(shell.error());
  return fallback_get_app(*context.app, **shell);
}

}  // namespace

// Inline and direct bodies stand in the third place of a Command, and the fourth, used for task
// bodies, stays empty.
std::vector<Command> fallback_commands() {
  return {
      {"fallback_state", Run::inline_answer, state_body, {}},
      {"fallback_retry", Run::direct, retry_body, {}},
      {"fallback_get_app", Run::direct, get_app_body, {}},
  };
}

}  // namespace quorvel::app
