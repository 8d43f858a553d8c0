/*
 * Looks for a newer build of the program and installs it, as two coroutine commands listed for the
 * command table. Both first ask require_capability for "self_update", so a build without that word
 * answers "unsupported" before check_for_update runs. An install repeats the check itself, since
 * the handlers discard the page's arguments and nothing is kept here between calls.
 */
#include "commands/update.hpp"

#include <utility>

#include "commands/states.hpp"
#include "update/self_update.hpp"

namespace quorvel::app {
namespace {

constexpr std::string_view kCapability = "self_update";

nlohmann::ordered_json available_json(const platform::updater::PendingUpdate& update) {
  nlohmann::ordered_json out;
  out["version"] = update.version;
  // Absent notes are written as JSON null, so the page finds both keys in the object.
  out["notes"] = update.notes ? nlohmann::ordered_json(*update.notes) : nullptr;
  return out;
}

}  // namespace

boost::asio::awaitable<CommandResult> qv_update_check(CommandContext context) {
  if (auto allowed = require_capability(kCapability); !allowed)
    co_return std::unexpected(allowed.error());
  auto shell = shell_of(context);
  if (!shell) co_return std::unexpected(shell.error());
  auto update = co_await check_for_update(context.app);
  if (!update) co_return std::unexpected(update.error());
  nlohmann::ordered_json answer;
  answer["current"] = (*shell)->version;
  answer["available"] = *update ? available_json(**update) : nullptr;
  co_return answer;
}

boost::asio::awaitable<CommandResult> qv_update_install(CommandContext context) {
  if (auto allowed = require_capability(kCapability); !allowed)
    co_return std::unexpected(allowed.error());
  auto update = co_await check_for_update(context.app);
  if (!update) co_return std::unexpected(update.error());
  // A successful check still holds an optional: the test above catches a failed check, this one a
  // check that found nothing newer.
  if (!*update)
    co_return std::unexpected(command_error("error", "This is already the newest version."));
  auto installed = co_await download_and_install_update(std::move(**update), context.app, false);
  if (!installed) co_return std::unexpected(installed.error());
  co_return nullptr;
}

std::vector<Command> update_commands() {
  return {
      {"qv_update_check",
       Run::task,
       {},
       [](CommandContext context, nlohmann::json) { return qv_update_check(std::move(context)); }},
      {"qv_update_install",
       Run::task,
       {},
       [](CommandContext context, nlohmann::json) {
         return qv_update_install(std::move(context));
       }},
  };
}

}  // namespace quorvel::app
