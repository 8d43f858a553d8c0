/*
 * Runs the page commands and answers them. invoke_handler offers a call to the settings commands
 * first, then compares its name with the three fallback commands. Their answers go through the
 * call's resolver, which wraps them in an envelope and sends it. For an unknown name it returns
 * false and leaves the call unanswered, so the caller must still settle it.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include "commands/settings_commands.hpp"
#include "site.hpp"

namespace quorvel::app {

nlohmann::json command_error_to_json(const CommandError& error) {
  nlohmann::json out = {{"code", error.code}, {"message", error.message}};
  if (error.vantle_message) out["vantleMessage"] = *error.vantle_message;
  if (error.http_status) out["httpStatus"] = *error.http_status;
  return out;
}

CommandError command_error(std::string code, std::string message) {
  return CommandError{std::move(code), std::move(message), std::nullopt, std::nullopt};
}

CommandError invalid_args_error(std::string_view detail) {
  return command_error("invalid_args", fmt::format("That request was not understood: {}.", detail));
}

void CommandResolver::ok(nlohmann::ordered_json answer) const {
  nlohmann::ordered_json envelope;
  envelope["ok"] = std::move(answer);
  send_(std::move(envelope));
}

void CommandResolver::fail(const CommandError& error) const {
  nlohmann::ordered_json envelope;
  // The inner object was built as plain json, so its keys keep byte order (code, httpStatus,
  // message, vantleMessage) even inside the ordered envelope.
  envelope["err"] = nlohmann::ordered_json(command_error_to_json(error));
  send_(std::move(envelope));
}

FallbackView fallback_state(Shell& shell) {
  return fallback_payload(shell);
}

void fallback_retry(const AppHandle& app, std::shared_ptr<Shell> shell) {
  start_site_probe(app, std::move(shell), ProbeTarget::Default());
}

bool fallback_get_app(webshell::App& app, Shell& shell) {
  std::string url(site_url_with_path(shell.site, "/get").buffer());
  return open_https_throttled(app, shell, url);
}

bool invoke_handler(const AppHandle& app, CommandCall& call) {
  if (settings_command(*app, call)) return true;
  const std::string& name = call.command;
  // Names are checked before the Shell is fetched, so an unknown name is turned down the same way
  // during startup.
  if (name != "fallback_state" && name != "fallback_retry" && name != "fallback_get_app") {
    return false;
  }
  auto shell = app->state<Shell>();
  if (!shell) {
    call.resolver.fail(command_error("error", "Quorvel is still starting."));
    return true;
  }
  if (name == "fallback_state") {
    FallbackView view = fallback_state(*shell);
    test_trace(std::string("fallback_state ") + std::string(fallback_state_word(view.state)));
    call.resolver.ok(view.to_json());
  } else if (name == "fallback_retry") {
    fallback_retry(app, shell);
    // Resolves with null once the probe has been asked for; the answer does not carry its outcome.
    call.resolver.ok(nullptr);
  } else {
    call.resolver.ok(fallback_get_app(*app, *shell));
  }
  return true;
}

}  // namespace quorvel::app
