#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/table.hpp"
#include "shell/bridge_protocol.hpp"

namespace quorvel::app {
namespace {

std::string envelope_text(const nlohmann::ordered_json& envelope) {
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void refuse(const webshell::InvokeReply& reply, std::string text) {
  nlohmann::ordered_json envelope;
  envelope[std::string(bridge::kKeyErr)] = std::move(text);
  reply.send(envelope_text(envelope));
}

}  // namespace

std::string unknown_command_text(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

void handle_bridge_call(const AppHandle& app, const AccessTable& access, webshell::InvokeCall call,
                        webshell::InvokeReply reply) {
  auto message = nlohmann::json::parse(call.message, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return refuse(reply, "The call could not be read.");
  auto cmd = message.find(bridge::kKeyCmd);
  if (cmd == message.end() || !cmd->is_string())
    return refuse(reply, "The call could not be read.");
  std::string command = cmd->get<std::string>();

  auto allowed = check_command_access(access, call.url.value_or(""), call.window, command);
  if (!allowed) return refuse(reply, allowed.error());

  nlohmann::json args;
  if (auto it = message.find(bridge::kKeyArgs); it != message.end()) args = *it;
  CommandCall command_call{command, std::move(args), call.window,
                           CommandResolver([reply](nlohmann::ordered_json envelope) {
                             reply.send(envelope_text(envelope));
                           })};
  if (!invoke_handler(app, command_call)) refuse(reply, unknown_command_text(command));
}

}  // namespace quorvel::app
