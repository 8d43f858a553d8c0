// The confirmation texts, and the one-dialog rule when a dialog is already open.
#include "commands/dialogs.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "routes.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::app {
namespace {

TEST(ConfirmationTexts, NamesTrimmedOrTheirDefaults) {
  struct Case {
    ConfirmationKind kind;
    Confirmation want;
  };
  const std::string remove_message =
      "Its saved data on the Vantle will be deleted. This cannot be undone.";
  const std::string reinstall_message =
      "Installing this version means removing the game first, which deletes its saved data on "
      "the Vantle. This cannot be undone.";
  const std::string forget_message =
      "Quorvel will not be able to install to it from this computer until you pair again. "
      "Nothing on the Vantle changes.";
  // The row with "{} %s" and "{0}" proves that names are inserted as plain text: a name used as a
  // format pattern would change or break the title.
  const std::vector<Case> cases{
      {RemoveGame{"  Star Hop ", "Den"}, {"Remove Star Hop from Den?", remove_message, "Remove"}},
      {RemoveGame{"Star Hop", std::nullopt},
       {"Remove Star Hop from your Vantle?", remove_message, "Remove"}},
      {RemoveAndInstall{std::nullopt, " "},
       {"Remove this game from your Vantle first?", reinstall_message, "Remove and install"}},
      {RemoveAndInstall{"{} %s", "{0}"},
       {"Remove {} %s from {0} first?", reinstall_message, "Remove and install"}},
      {ForgetVantle{"\t "}, {"Forget this Vantle on this computer?", forget_message, "Forget"}},
      {ForgetVantle{"Den"}, {"Forget Den on this computer?", forget_message, "Forget"}},
  };
  for (const auto& c : cases) {
    auto got = build_confirmation(c.kind);
    EXPECT_EQ(got, c.want) << got.title;
    EXPECT_EQ(got.cancel_label, "Cancel");
  }
}

// The flag in the shell marks an open dialog. A second question is answered "declined" straight
// away instead of being queued behind the first.
TEST(AskConfirmation, DeclinedAtOnceWhileAnotherIsOpen) {
  auto site = parse_url("https://quorvel.example");
  auto shell = std::make_shared<Shell>(*site, "1.0.0", "https://d.example", nullptr);
  // Set by hand to stand for a dialog that is already open; no real one is needed.
  shell->confirmation_open.store(1);
  // The coroutine runs on the runtime's executor while get() blocks this thread until the answer
  // is there.
  auto answer =
      boost::asio::co_spawn(platform::runtime_executor(),
                            ask_confirmation(nullptr, shell, RemoveGame{}), boost::asio::use_future)
          .get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "declined");
  EXPECT_EQ(answer.error().message, "Cancelled.");
  // The refused question must leave the flag as it found it. Clearing it would let a third
  // question open a dialog beside the first.
  EXPECT_EQ(shell->confirmation_open.load(), 1) << "the open dialog still owns the flag";

  // Without an application there is no dialog to show: the answer is no, and the flag is free.
  shell->confirmation_open.store(0);
  // The first argument is null here as well, but now the flag is 0, so the answer comes from the
  // lack of an application. The flag must be 0 afterwards, or every later question would be
  // declined.
  answer =
      boost::asio::co_spawn(platform::runtime_executor(),
                            ask_confirmation(nullptr, shell, RemoveGame{}), boost::asio::use_future)
          .get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "declined");
  EXPECT_EQ(shell->confirmation_open.load(), 0);
}

}  // namespace
}  // namespace quorvel::app
