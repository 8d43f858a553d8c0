#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quorvel::platform::text {
namespace {

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\u00e9\u4e2d\U0001F600", "\u00e9\u4e2d\U0001F600"},
      {"a\x80z", "a\uFFFDz"},
      {"\xe2\x82", "\uFFFD"},  // truncated three-byte sequence: one subpart
      {"\xe2\x82z", "\uFFFDz"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong: each byte on its own
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xf0\x9f\x98", "\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(is_utf8(in), in == out) << in;
  }
}

TEST(Utf8, AppendWritesEachLength) {
  std::string out;
  for (char32_t cp : {U'a', U'\u00e9', U'\u4e2d', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\u00e9\u4e2d\U0001F600");
  const Utf8Char last = decode_utf8(out, out.size() - 4);
  EXPECT_EQ(last.cp, U'\U0001F600');
  EXPECT_EQ(last.size, 4u);
  EXPECT_TRUE(last.valid);
}

TEST(Utf8, TrimAndCut) {
  EXPECT_EQ(trim_space("\u00a0 x y \u2028\t"), "x y");
  EXPECT_EQ(trim_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim_space("   "), "");
  EXPECT_EQ(trim_space("x \xe2\x80"), "x \xe2\x80");  // a broken tail is not white space
  EXPECT_EQ(first_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace quorvel::platform::text
