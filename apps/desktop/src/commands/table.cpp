/*
 * Joins the command families into one table, finds the entry for a call by name, runs it and sends
 * back {"ok": ...} or {"err": ...}. Inline and direct commands are answered before invoke_handler
 * returns, while a task is spawned on the runtime and answered when its coroutine ends. On both
 * ways an exception from the body becomes the general unexpected error. The bridge's own two
 * commands, its list of capabilities and the opening of external links live here too.
 */
#include "commands/table.hpp"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "commands/arguments.hpp"
#include "commands/discovery.hpp"
#include "commands/fallback.hpp"
#include "commands/games.hpp"
#include "commands/installs.hpp"
#include "commands/pairing.hpp"
#include "commands/push.hpp"
#include "commands/session.hpp"
#include "commands/settings_commands.hpp"
#include "commands/states.hpp"
#include "commands/update.hpp"
#include "navigation.hpp"
#include "routes.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::app {
namespace {

std::vector<Command> build_table() {
  std::vector<Command> table;
  // The order counts if two families use the same name, because find_command returns the first
  // match.
  for (auto family :
       {table_commands, session_commands, install_commands, game_commands, pairing_commands,
        discovery_commands, settings_commands, update_commands, push_commands, fallback_commands}) {
    // The vector returned by family() lives until the loop ends, so its commands can be moved out
    // instead of copied.
    for (Command& command : family()) table.push_back(std::move(command));
  }
  return table;
}

void answer(const CommandResolver& resolver, CommandResult result) {
  if (result) {
    resolver.ok(std::move(*result));
  } else {
    resolver.fail(result.error());
  }
}

CommandResult run_on_main(const Command& command, const CommandContext& context,
                          const nlohmann::json& args) {
  try {
    return command.on_main(context, args);
  } catch (...) {
    return std::unexpected(unexpected_error());
  }
}

// Everything is taken by value, so the body and its arguments stay alive in this frame while the
// task is suspended.
boost::asio::awaitable<void> run_task(TaskBody body, CommandContext context, CommandCall call) {
  std::optional<CommandResult> result;
  try {
    result = co_await body(std::move(context), std::move(call.args));
  } catch (...) {
    // Empty stands for "the body threw" and is turned into the unexpected error below. The answer
    // is sent outside the try, so an exception from sending cannot cause a second answer.
    result.reset();
  }
  answer(call.resolver, result ? std::move(*result) : std::unexpected(unexpected_error()));
}

// ---- the table's own commands -------------------------------------------------------------------

CommandResult bridge_info_body(const CommandContext& context, const nlohmann::json&) {
  auto shell = shell_of(context);
  if (!shell) return std::unexpected(shell.error());
  auto native = native_of(context);
  if (!native) return std::unexpected(native.error());
  return bridge_info((*shell)->version, core::mdns_on((*native)->core->switches.mdns));
}

// Marked as required, which is why the text is dereferenced below without a check.
constexpr ArgField kOpenExternalArgs[] = {{"url", ArgType::text, true}};

CommandResult open_external_body(const CommandContext& context, const nlohmann::json& raw) {
  auto args = read_arguments(raw, kOpenExternalArgs);
  if (!args) return std::unexpected(args.error());
  const std::string url = *args->text("url");
  auto parsed = parse_url(url);
  if (!url.starts_with("https://") || !parsed || !is_plain_https(*parsed))
    return std::unexpected(invalid_args_error("url must be an https URL"));
  auto shell = shell_of(context);
  if (!shell) return std::unexpected(shell.error());
  // Opens the parsed form, the one that was checked, and not the raw argument.
  if (!open_https_throttled(*context.app, **shell, parsed->buffer()))
    return std::unexpected(command_error("error", "That link could not be opened."));
  return nullptr;
}

}  // namespace

// The order matters at the front: bridge_info inserts a word by position.
std::vector<std::string> base_capabilities() {
  return {"session",       "discover", "pair", "pair_code", "install", "install_remove_first",
          "switch_pieces", "launch",   "stop", "remove"};
}

std::vector<std::string> build_capabilities() {
  return {"settings", "open_external", "self_update"};
}

// Looks only at build_capabilities, so a base word such as "pair" is refused here although
// bridge_info lists it.
std::expected<void, CommandError> require_capability(std::string_view word) {
  for (const auto& offered : build_capabilities()) {
    if (offered == word) return {};
  }
  return std::unexpected(
      command_error("unsupported", "This version of Quorvel cannot do that yet."));
}

nlohmann::ordered_json bridge_info(std::string_view version, bool mdns) {
  std::vector<std::string> words = base_capabilities();
  // Position 2 is right after "discover", which gives "session", "discover", "discover_mdns",
  // "pair". A change to the first two base words moves this spot.
  if (mdns) words.insert(words.begin() + 2, "discover_mdns");
  for (auto& word : build_capabilities()) words.push_back(std::move(word));
  nlohmann::ordered_json info;
  info["version"] = version;
  info["bridge"] = 1;
  info["platform"] = "linux";
  info["capabilities"] = words;
  return info;
}

std::vector<Command> table_commands() {
  return {
      {"qv_bridge_info", Run::inline_answer, bridge_info_body, {}},
      {"qv_open_external", Run::inline_answer, open_external_body, {}},
  };
}

CommandError unexpected_error() {
  return command_error_from_core(core::unforeseen_error());
}

// A command with nothing to report passes null, so the page receives {"ok": null}.
void CommandResolver::ok(nlohmann::ordered_json answer) const {
  nlohmann::ordered_json envelope;
  envelope["ok"] = std::move(answer);
  send_(std::move(envelope));
}

void CommandResolver::fail(const CommandError& error) const {
  nlohmann::ordered_json envelope;
  envelope["err"] = nlohmann::ordered_json(command_error_to_json(error));
  send_(std::move(envelope));
}

std::span<const Command> command_table() {
  // Built on the first call and not changed afterwards, so the span and the pointers from
  // find_command stay valid. The language makes this first initialisation safe across threads.
  static const std::vector<Command> table = build_table();
  return table;
}

const Command* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::find_if(table.begin(), table.end(),
                         [name](const Command& command) { return command.name == name; });
  return it == table.end() ? nullptr : &*it;
}

bool invoke_handler(const AppHandle& app, CommandCall& call) {
  const Command* command = find_command(call.command);
  // False means that no such command exists, and the call is left untouched for the caller. True
  // means only that it was taken on; a command that failed also returns true.
  if (!command) return false;
  // Made before the switch, because the task branch moves the call away.
  CommandContext context{app, call.window};
  switch (command->run) {
    case Run::inline_answer:
    case Run::direct:
      answer(call.resolver, run_on_main(*command, context, call.args));
      break;
    case Run::task:
      spawn_command(std::move(context), std::move(call), command->task);
      break;
  }
  return true;
}

void spawn_command(CommandContext context, CommandCall call, TaskBody body) {
  // Copied first, because the call is moved in the same expression that uses the name, and the
  // order in which arguments are evaluated is not fixed.
  std::string name = call.command;
  platform::spawn(platform::runtime_executor(),
                  run_task(std::move(body), std::move(context), std::move(call)),
                  "command " + name);
}

}  // namespace quorvel::app
