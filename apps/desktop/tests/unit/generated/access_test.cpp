/*
 * Checks the access rules on their own: how closely a page's origin must match the granted site,
 * and how name patterns match.
 */
#include "generated/access.hpp"

#include <gtest/gtest.h>

#include "generated/app_context.hpp"

namespace quorvel::app {
namespace {

// Scheme, host and port must all agree; a URL with no port means port 80 here, not 4321.
TEST(AccessTable, LoopbackSiteKeepsItsPort) {
  auto table = resolve_access_table("http://127.0.0.1:4321");
  ASSERT_TRUE(table.has_value()) << table.error();
  EXPECT_TRUE(check_command_access(*table, "http://127.0.0.1:4321/library", "main", "qv_vantles"));
  EXPECT_FALSE(check_command_access(*table, "http://127.0.0.1:4322/library", "main", "qv_vantles"));
  EXPECT_FALSE(check_command_access(*table, "http://127.0.0.1/library", "main", "qv_vantles"));
  EXPECT_FALSE(
      check_command_access(*table, "https://127.0.0.1:4321/library", "main", "qv_vantles"));
}

// A pattern must cover the whole name, so main does not match main2, and an empty pattern does not
// match main.
TEST(AccessTable, RefusalTextAndGlobs) {
  EXPECT_EQ(access_refusal_text("qv_vantles"), "Command qv_vantles not allowed by ACL");
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("m*", "main"));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_FALSE(glob_match("", "main"));
}

}  // namespace
}  // namespace quorvel::app
