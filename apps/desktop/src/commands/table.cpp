#include "commands/table.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "commands/fallback.hpp"
#include "commands/settings_commands.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::app {
namespace {

std::vector<Command> build_table() {
  std::vector<Command> table;
  for (auto family : {fallback_commands, settings_commands}) {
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

boost::asio::awaitable<void> run_task(TaskBody body, CommandContext context, CommandCall call) {
  CommandResult result = co_await body(std::move(context), std::move(call.args));
  answer(call.resolver, std::move(result));
}

}  // namespace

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
  if (!command) return false;
  CommandContext context{app, call.window};
  switch (command->run) {
    case Run::inline_answer:
    case Run::direct:
      answer(call.resolver, command->on_main(context, call.args));
      break;
    case Run::task:
      spawn_command(std::move(context), std::move(call), command->task);
      break;
  }
  return true;
}

void spawn_command(CommandContext context, CommandCall call, TaskBody body) {
  std::string name = call.command;
  platform::spawn(platform::runtime_executor(),
                  run_task(std::move(body), std::move(context), std::move(call)),
                  "command " + name);
}

}  // namespace quorvel::app
