/*
 * Asks the user to confirm a destructive command, joining a coroutine on its own executor to a
 * message dialog on the main thread. ask_confirmation claims the shell's confirmation_open flag,
 * lets build_confirmation choose the texts, and awaits confirm. That posts the dialog to the main
 * thread and suspends until the last reference to a shared AnswerSender goes, whose destructor
 * posts the answer back to the waiting coroutine. The answer starts as no, so a dialog that is
 * dropped unanswered ends the wait instead of leaving it hanging.
 */
#include "commands/dialogs.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dialog/dialog.hpp"
#include "links.hpp"
#include "text/utf8.hpp"
#include "webshell/main_thread.hpp"

namespace quorvel::app {
namespace {

// A name of white space alone counts as missing: "  Chess " gives "Chess", while "   " gives the
// fallback.
std::string name_or(const std::optional<std::string>& name, std::string_view fallback) {
  if (name) {
    std::string_view trimmed = platform::text::trim_space(*name);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

// Joins one lambda per alternative into a single visitor. std::visit needs a call for every
// alternative, so a kind added to the variant without its lambda in build_confirmation does not
// compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The sending end of the one-shot answer channel: whoever holds the last reference sends, and
// a channel let go without an answer sends "no".
template <class Handler>
struct AnswerSender {
  explicit AnswerSender(Handler h) : handler(std::move(h)) {}
  // A copy would complete the same handler a second time, so the sender is shared through a
  // shared_ptr instead.
  AnswerSender(const AnswerSender&) = delete;
  AnswerSender& operator=(const AnswerSender&) = delete;
  ~AnswerSender() {
    // Read before the handler is moved into the closure below. Posting to this executor, rather
    // than calling the handler here, resumes the coroutine where it belongs and not on whichever
    // thread dropped the last reference.
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::post(executor,
                      [h = std::move(handler), v = answer]() mutable { std::move(h)(v); });
  }
  Handler handler;
  bool answer = false;
};

// Main thread: the dialog over the main window; `answered` is called with the user's answer.
void show_confirmation_dialog(webshell::App& app, const Confirmation& confirmation,
                              std::function<void(bool)> answered) {
  show_main_window(app);
  webshell::Window* parent = main_window(app);
  // Return alone never destroys anything: the cancel button is the default.
  platform::dialog::MessageDialog dialog{confirmation.title,
                                         confirmation.message,
                                         {confirmation.cancel_label, confirmation.confirm_label},
                                         0};
  platform::dialog::show_message_dialog(
      parent ? parent->native_window() : nullptr, std::move(dialog),
      [answered = std::move(answered)](std::optional<std::size_t> pressed) {
        // The labels stand as cancel 0 and confirm 1, so 1 alone is a yes; an empty `pressed`
        // equals no number and reads as no. Reordering the labels means changing this number and
        // the default button with them.
        answered(pressed == std::size_t{1});
      });
}

// Clears the flag however the waiting ends.
struct ConfirmationClaim {
  // Keeps the shell alive until the flag is cleared, even if the other references go during the
  // wait.
  std::shared_ptr<Shell> shell;
  ~ConfirmationClaim() { shell->confirmation_open.exchange(0); }
};

}  // namespace

Confirmation build_confirmation(const ConfirmationKind& kind) {
  return std::visit(
      Overloaded{
          [](const RemoveGame& k) {
            return Confirmation{
                fmt::format("Remove {} from {}?", name_or(k.game, "this game"),
                            name_or(k.vantle, "your Vantle")),
                "Its saved data on the Vantle will be deleted. This cannot be undone.", "Remove"};
          },
          [](const RemoveAndInstall& k) {
            return Confirmation{
                fmt::format("Remove {} from {} first?", name_or(k.game, "this game"),
                            name_or(k.vantle, "your Vantle")),
                "Installing this version means removing the game first, which deletes its saved "
                "data on the Vantle. This cannot be undone.",
                "Remove and install"};
          },
          [](const ForgetVantle& k) {
            return Confirmation{
                fmt::format("Forget {} on this {}?", name_or(k.vantle, "this Vantle"), "computer"),
                fmt::format("Quorvel will not be able to install to it from this {} until you "
                            "pair again. Nothing on the Vantle changes.",
                            "computer"),
                "Forget"};
          },
      },
      kind);
}

CommandError declined_error() {
  return command_error("declined", "Cancelled.");
}

boost::asio::awaitable<bool> confirm(AppHandle app, Confirmation confirmation) {
  if (!app) co_return false;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
      [](auto handler, AppHandle app, Confirmation confirmation) {
        // The coroutine's handler can be moved but not copied, while std::function demands a
        // copyable callback; sharing the sender makes the dialog's callback copyable.
        auto sender = std::make_shared<AnswerSender<decltype(handler)>>(std::move(handler));
        // A failed post drops the closure, and with it the sender: the answer is no.
        webshell::post_to_main([app, confirmation = std::move(confirmation), sender]() mutable {
          show_confirmation_dialog(*app, confirmation, [sender](bool yes) mutable {
            // Set before the reference is dropped, because the destructor reads it.
            sender->answer = yes;
            sender.reset();
          });
        });
      },
      boost::asio::use_awaitable, std::move(app), std::move(confirmation));
}

boost::asio::awaitable<std::expected<void, CommandError>> ask_confirmation(
    AppHandle app, std::shared_ptr<Shell> shell, ConfirmationKind kind) {
  // exchange gives the old value: 0 means this call now holds the flag, 1 that another question is
  // open. The claim is made only after this test, or a refused call would clear the other's flag
  // on its way out.
  if (!shell || shell->confirmation_open.exchange(1) != 0)
    co_return std::unexpected(declined_error());
  ConfirmationClaim claim{shell};
  bool yes = co_await confirm(std::move(app), build_confirmation(kind));
  if (!yes) co_return std::unexpected(declined_error());
  co_return std::expected<void, CommandError>{};
}

}  // namespace quorvel::app
