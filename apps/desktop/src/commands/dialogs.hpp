// Confirmations before a command destroys something: the texts of the three dialogs, the
// one-dialog-at-a-time rule, and the question itself, asked from a command's task while the
// dialog lives on the main thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "command_error.hpp"
#include "shell/shell.hpp"

namespace quorvel::app {

struct RemoveGame {
  std::optional<std::string> game;
  std::optional<std::string> vantle;
};
struct RemoveAndInstall {
  std::optional<std::string> game;
  std::optional<std::string> vantle;
};
struct ForgetVantle {
  std::optional<std::string> vantle;
};
using ConfirmationKind = std::variant<RemoveGame, RemoveAndInstall, ForgetVantle>;

struct Confirmation {
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string cancel_label = "Cancel";
  friend bool operator==(const Confirmation&, const Confirmation&) = default;
};

// The dialog's texts; names are trimmed and a missing one takes its place's default.
Confirmation build_confirmation(const ConfirmationKind& kind);

// "declined", "Cancelled."
CommandError declined_error();

// Shows the main window and the dialog over it, and waits (without blocking a thread) for the
// answer: true only for the confirm button. A dialog that cannot be shown answers false.
boost::asio::awaitable<bool> confirm(AppHandle app, Confirmation confirmation);

// The whole question of one command: fails with declined_error() at once while another dialog
// is open, and when the user does not confirm.
boost::asio::awaitable<std::expected<void, CommandError>> ask_confirmation(
    AppHandle app, std::shared_ptr<Shell> shell, ConfirmationKind kind);

}  // namespace quorvel::app
