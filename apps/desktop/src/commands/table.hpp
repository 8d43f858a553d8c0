// The command table: every command that a page calls through the command bridge, by name, with
// how it runs and its body. Each command family (commands/<family>.hpp) gives its entries; a
// name the table does not hold is left to the bridge to refuse.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "command_error.hpp"
#include "shell/shell.hpp"

namespace quorvel::app {

// Settles one page call exactly once: `ok` resolves the page's promise with the answer,
// `fail` rejects it with the command's error object. Any thread.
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

// How the table runs a command.
enum class Run {
  inline_answer,  // answered within the table, on the main thread
  direct,         // the body is called on the main thread and answers before the table returns
  task,           // the body runs as a task on the asynchronous runtime and answers when it ends
};

// What a body answers: the value that resolves the page's promise (JSON null when it has
// nothing to say), or the error that rejects it.
using CommandResult = std::expected<nlohmann::ordered_json, CommandError>;

// What a body is given besides its arguments.
struct CommandContext {
  AppHandle app;
  std::string window;  // label of the window whose page called
};

using MainBody = std::function<CommandResult(const CommandContext&, const nlohmann::json& args)>;
using TaskBody =
    std::function<boost::asio::awaitable<CommandResult>(CommandContext, nlohmann::json args)>;

struct Command {
  std::string_view name;
  Run run = Run::direct;
  MainBody on_main;  // inline_answer and direct
  TaskBody task;     // task
};

// The capability words of the bridge information: the fixed first ten, and the words of this
// build, which are the only ones require_capability accepts.
std::vector<std::string> base_capabilities();
std::vector<std::string> build_capabilities();
// Fails with "unsupported", "This version of Quorvel cannot do that yet." unless the word is one
// of build_capabilities().
std::expected<void, CommandError> require_capability(std::string_view word);
// {"version", "bridge": 1, "platform": "linux", "capabilities"}; "discover_mdns" third when the
// core browses by mDNS.
nlohmann::ordered_json bridge_info(std::string_view version, bool mdns);

// The commands the table answers itself: qv_bridge_info and qv_open_external.
std::vector<Command> table_commands();

// Every command, family by family.
std::span<const Command> command_table();
// The entry of exactly this name (case-sensitive), or nothing.
const Command* find_command(std::string_view name);

// "error", "Something went wrong in Quorvel; try again."
CommandError unexpected_error();

// Main thread. Answers whether the name is one of the table's; for a handled name the call is
// answered exactly once through its resolver (a task takes the call over).
bool invoke_handler(const AppHandle& app, CommandCall& call);

// Runs a task body on the asynchronous runtime and answers the call when it ends; nothing of the
// task is kept, so it runs to its end even when the page has gone. A body that fails in a way
// it did not foresee (an exception, a failed allocation) is answered with unexpected_error().
void spawn_command(CommandContext context, CommandCall call, TaskBody body);

}  // namespace quorvel::app
