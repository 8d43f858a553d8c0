// The managed states a command body looks up when it runs. A call that arrives before the
// setup hook made them is refused.
#pragma once

#include <expected>
#include <memory>

#include "commands/table.hpp"
#include "native.hpp"

namespace quorvel::app {

std::expected<std::shared_ptr<Shell>, CommandError> shell_of(const CommandContext& context);
std::expected<std::shared_ptr<Native>, CommandError> native_of(const CommandContext& context);

}  // namespace quorvel::app
