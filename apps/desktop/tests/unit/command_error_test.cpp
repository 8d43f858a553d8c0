/*
 * Pins how a command error is built and written as JSON, both when made directly and when carried
 * over from a core error.
 */
#include "command_error.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

TEST(CommandErrors, LeaveOutAbsentFields) {
  // The whole dump is compared, so an absent field written as a null key would fail too.
  EXPECT_EQ(command_error_to_json(command_error("error", "Broke.")).dump(),
            R"({"code":"error","message":"Broke."})");
  CommandError full{"vantle_refused", "The Vantle refused.", "no room", 507};
  EXPECT_EQ(
      command_error_to_json(full).dump(),
      R"({"code":"vantle_refused","httpStatus":507,"message":"The Vantle refused.","vantleMessage":"no room"})");
  EXPECT_EQ(invalid_args_error("arguments must be an object").message,
            "That request was not understood: arguments must be an object.");
}

}  // namespace
}  // namespace quorvel::app

namespace quorvel::app {
namespace {

TEST(CommandErrors, FromTheCoreFieldByField) {
  auto error = command_error_from_core({"vantle_refused", "The Vantle refused.", "full", 507});
  EXPECT_EQ(error.code, "vantle_refused");
  EXPECT_EQ(error.message, "The Vantle refused.");
  EXPECT_EQ(error.vantle_message, "full");
  EXPECT_EQ(error.http_status, 507);
  // Size 2 means code and message alone: the two empty optionals stay absent through the
  // conversion and the writing.
  EXPECT_EQ(
      command_error_to_json(command_error_from_core({"signed_out", "Sign in.", {}, {}})).size(),
      2u);
}

}  // namespace
}  // namespace quorvel::app
