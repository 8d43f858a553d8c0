// The command table that the page calls through the command bridge. It holds the built-in
// page's three commands so far; a name it does not hold is left to the bridge to refuse.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

// The error object that a failed page command answers.
struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::string> vantle_message;
  std::optional<std::uint16_t> http_status;
};

// {code, message, vantleMessage, httpStatus}: the last two only when present.
nlohmann::json command_error_to_json(const CommandError& error);
CommandError command_error(std::string code, std::string message);
// "invalid_args", "That request was not understood: {detail}."
CommandError invalid_args_error(std::string_view detail);

// Settles one page call exactly once: `ok` resolves the page's promise with the answer,
// `fail` rejects it with the command's error object.
class CommandResolver {
 public:
  // Receives the envelope {"ok": answer} or {"err": error}, keys kept as written.
  using Send = std::function<void(nlohmann::ordered_json envelope)>;
  explicit CommandResolver(Send send) : send_(std::move(send)) {}
  void ok(nlohmann::ordered_json answer) const;
  void fail(const CommandError& error) const;

 private:
  Send send_;
};

struct CommandCall {
  std::string command;
  nlohmann::json args;  // as the page passed it (null when absent)
  std::string window;
  CommandResolver resolver;
};

// The command table, on the main thread. Answers whether the name is one of the table's;
// for a handled name the call is answered exactly once through its resolver.
bool invoke_handler(const AppHandle& app, CommandCall& call);

// The built-in page's commands.
FallbackView fallback_state(Shell& shell);
void fallback_retry(const AppHandle& app, std::shared_ptr<Shell> shell);
bool fallback_get_app(webshell::App& app, Shell& shell);

}  // namespace quorvel::app
