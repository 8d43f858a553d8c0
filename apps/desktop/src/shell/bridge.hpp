// The native end of the command bridge: every page call is checked against the command access
// table (with the main web view's address when the call arrived, and the window) before the
// command table sees it.
#pragma once

#include <memory>
#include <string>

#include "generated/access.hpp"
#include "shell/shell.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

// The text with which the bridge refuses a name that the command table does not hold.
std::string unknown_command_text(std::string_view command);

// Handles one call from a page's relay: {"cmd": name, "args": value} as JSON text. Answers
// with the JSON text of {"ok": answer} or {"err": error}. Main thread.
void handle_bridge_call(const AppHandle& app, const AccessTable& access, webshell::InvokeCall call,
                        webshell::InvokeReply reply);

}  // namespace quorvel::app
