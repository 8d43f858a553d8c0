// The self-update commands: qv_update_check and qv_update_install, both run as tasks.
#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/table.hpp"

namespace quorvel::app {

// {"current", "available": {"version", "notes"} or null}.
boost::asio::awaitable<CommandResult> qv_update_check(CommandContext context);
// Answers only a failure: after a successful install the program starts again.
boost::asio::awaitable<CommandResult> qv_update_install(CommandContext context);

std::vector<Command> update_commands();

}  // namespace quorvel::app
