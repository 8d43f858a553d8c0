/*
 * Looks up the Shell or Native state for a command and turns a missing app or state into one
 * "still starting" error, so that a body can return early instead of using a null pointer.
 */
#include "commands/states.hpp"

namespace quorvel::app {
namespace {

CommandError still_starting() {
  return command_error("error", "Quorvel is still starting.");
}

}  // namespace

std::expected<std::shared_ptr<Shell>, CommandError> shell_of(const CommandContext& context) {
  auto shell = context.app ? context.app->state<Shell>() : nullptr;
  if (!shell) return std::unexpected(still_starting());
  return shell;
}

std::expected<std::shared_ptr<Native>, CommandError> native_of(const CommandContext& context) {
  auto native = context.app ? context.app->state<Native>() : nullptr;
  if (!native) return std::unexpected(still_starting());
  return native;
}

}  // namespace quorvel::app
