/*
 * Checks that an error built from just a code and a message leaves the Vantle's fields unset and
 * is displayed as that message.
 */
#include "core_error.hpp"

#include <gtest/gtest.h>

namespace quorvel::core {
namespace {

TEST(CoreErrorText, CodedErrorCarriesNothingFromAVantle) {
  const auto error = coded_error("not_paired", "Pair this Vantle first.");
  EXPECT_EQ(error.code, "not_paired");
  EXPECT_EQ(error.message, "Pair this Vantle first.");
  EXPECT_FALSE(error.vantleMessage);
  EXPECT_FALSE(error.httpStatus);
  EXPECT_EQ(fmt_vantle_said(error), "Pair this Vantle first.");
}

}  // namespace
}  // namespace quorvel::core
