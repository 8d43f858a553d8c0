/*
 * Checks that a command error's JSON carries its optional fields only when they are set, and that
 * an argument error wraps its detail in a full sentence.
 */
#include "commands/errors.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

TEST(CommandErrors, LeaveOutAbsentFields) {
  EXPECT_EQ(command_error_to_json(command_error("error", "Broke.")).dump(),
            R"({"code":"error","message":"Broke."})");
  CommandError full{"vantle_refused", "The Vantle refused.", "no room", 507};
  EXPECT_EQ(
      command_error_to_json(full).dump(),
      R"({"code":"vantle_refused","httpStatus":507,"message":"The Vantle refused.","vantleMessage":"no room"})");
  // The detail is passed without a final period, because the sentence adds one.
  EXPECT_EQ(invalid_args_error("arguments must be an object").message,
            "That request was not understood: arguments must be an object.");
}

}  // namespace
}  // namespace quorvel::app
