/*
 * Checks the ASCII text helpers where their ranges end: case folding that changes only A to Z,
 * comparison and prefix matching built on the same rule, character classes, and trimming by a
 * chosen set.
 */
#include "text/ascii.hpp"

#include <gtest/gtest.h>

namespace quorvel::platform::text {
namespace {

TEST(Ascii, FoldsOnlyAToZ) {
  EXPECT_EQ(ascii_lower("HTTP://Host-1.EXAMPLE"), "http://host-1.example");
  // Bytes of other letters stay as they are, whatever the process locale.
  EXPECT_EQ(ascii_lower("\u00c9\xc9Z"), "\u00c9\xc9z");
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("content-length", "content-lengt"));
  EXPECT_FALSE(ascii_iequals("\u00c9", "\u00e9"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // one bit apart from a letter, but no letters
  EXPECT_TRUE(ascii_istarts_with("URN:uuid:0f1e", "urn:uuid:"));
  EXPECT_FALSE(ascii_istarts_with("urn", "urn:uuid:"));
}

TEST(Ascii, Classes) {
  EXPECT_TRUE(is_hex_digit('f') && is_hex_digit('F') && is_hex_digit('9'));
  EXPECT_FALSE(is_hex_digit('g') || is_hex_digit('G'));
  EXPECT_TRUE(is_alnum('z') && is_alnum('Z') && is_alnum('0'));
  EXPECT_FALSE(is_alnum('-') || is_alnum('\xc3'));
  EXPECT_EQ(to_lower('Q'), 'q');
  // '[' (0x5B) comes right after 'Z' (0x5A); a bound one too high would fold it to '{'.
  EXPECT_EQ(to_lower('['), '[');
}

TEST(Ascii, TrimTakesTheGivenSet) {
  EXPECT_EQ(trim_ascii(" \t\r\nwss://x \f\v"), "wss://x");
  EXPECT_EQ(trim_ascii("\t a b \t", kBlanks), "a b");
  // CR and LF are outside kBlanks and stop the trim at both ends, so the spaces within stay.
  EXPECT_EQ(trim_ascii("\r a \n", kBlanks), "\r a \n");
  EXPECT_EQ(trim_ascii("   "), "");
  EXPECT_EQ(trim_ascii(""), "");
}

}  // namespace
}  // namespace quorvel::platform::text
