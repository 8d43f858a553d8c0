/*
 * Answers one page call with one JSON envelope. The message is parsed first, then the command name
 * is checked against the access table, and only then does the command table see it. Refusals are
 * sent at once, while a command answers through its resolver.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "json/json_text.hpp"
#include "shell/bridge_protocol.hpp"

namespace quorvel::app {
namespace {

void refuse(const webshell::InvokeReply& reply, std::string text) {
  nlohmann::ordered_json envelope;
  envelope[std::string(bridge::kKeyErr)] = std::move(text);
  reply.send(platform::json::dump_json(envelope));
}

}  // namespace

std::string unknown_command_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

void handle_bridge_call(const AppHandle& app, const AccessTable& access, webshell::InvokeCall call,
                        webshell::InvokeReply reply) {
  auto message = platform::json::parse_json_object(call.message);
  if (!message) return refuse(reply, "The call could not be read.");
  auto cmd = platform::json::json_string_field(*message, bridge::kKeyCmd);
  if (!cmd) return refuse(reply, "The call could not be read.");
  std::string command = std::move(*cmd);

  // A window without an address is checked as an empty string. Access comes before lookup, so a
  // refused name gets the access text whether or not such a command exists.
  auto allowed = check_command_access(access, call.url.value_or(""), call.window, command);
  if (!allowed) return refuse(reply, allowed.error());

  // Stays null when the call has no arguments.
  nlohmann::json args;
  if (auto it = message->find(bridge::kKeyArgs); it != message->end()) args = std::move(*it);
  // `command` and `reply` are copied, as both are needed again below if the handler returns false.
  CommandCall command_call{command, std::move(args), call.window,
                           CommandResolver([reply](nlohmann::ordered_json envelope) {
                             reply.send(platform::json::dump_json(envelope));
                           })};
  if (!invoke_handler(app, command_call)) refuse(reply, unknown_command_text(command));
}

}  // namespace quorvel::app
