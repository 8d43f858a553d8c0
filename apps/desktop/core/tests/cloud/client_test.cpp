/*
 * Checks the text functions that requests are built from: escaping a value for a URL, joining a
 * base and a path, and deciding which origins may serve as a base. No request is sent. An accepted
 * origin comes back without trailing slashes, which is the form of base the join cases start from.
 */
#include "cloud/client.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::cloud {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PercentEncode, KeepsUnreservedAndEncodesEveryOtherByte) {
  struct Case {
    std::string in, out;
  };
  // The dot is escaped along with the slash, while ~, _ and - stay. Escaping goes byte by byte, so
  // the two UTF-8 bytes of é give %C3%A9. The last case passes its length because the NUL would
  // otherwise end the string.
  const std::vector<Case> cases = {
      {"01HZX3K4M5N6P7Q8R9S0T1V2W3", "01HZX3K4M5N6P7Q8R9S0T1V2W3"},
      {"a.b/c", "a%2Eb%2Fc"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {"a b+c~_-?&=%", "a%20b%2Bc~_-%3F%26%3D%25"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(JoinUrl, PutsExactlyOneSlashBetweenBaseAndPath) {
  EXPECT_EQ(join_url("https://api.test", "///v1/me/library"), "https://api.test/v1/me/library");
  EXPECT_EQ(join_url("https://api.test", "v1/auth/refresh"), "https://api.test/v1/auth/refresh");
  EXPECT_EQ(join_url("https://api.test", ""), "https://api.test/");
  // An escape already in the path is left alone: %2F must not become %252F.
  EXPECT_EQ(join_url("https://api.test", "v1/x?vantle=a%2Fb"),
            "https://api.test/v1/x?vantle=a%2Fb");
}

TEST(CloudBase, AcceptsHttpsOriginsAndLoopbackHttpOnlyWithTestHooks) {
  struct Case {
    std::string origin;
    bool allow_loopback;
    std::optional<std::string> base;  // none: refused
  };
  const std::vector<Case> cases = {
      {"https://api.quorvel.example", false, "https://api.quorvel.example"},
      {"https://api.quorvel.example///", false, "https://api.quorvel.example"},
      {"https://api.quorvel.example:8443/", false, "https://api.quorvel.example:8443"},
      {"HTTPS://api.quorvel.example", false, "HTTPS://api.quorvel.example"},
      {"http://api.quorvel.example", true, std::nullopt},
      {"http://127.0.0.1:9000", false, std::nullopt},
      {"http://127.0.0.1:9000/", true, "http://127.0.0.1:9000"},
      {"http://127.5.6.7:1", true, "http://127.5.6.7:1"},
      {"http://[::1]:9000", true, "http://[::1]:9000"},
      {"http://localhost:9000", true, "http://localhost:9000"},
      {"http://10.0.0.1:9000", true, std::nullopt},
      {"http://128.0.0.1", true, std::nullopt},
      {"https://user@api.quorvel.example", false, std::nullopt},
      {"https://api.quorvel.example/v1", false, std::nullopt},
      {"https://api.quorvel.example?x=1", false, std::nullopt},
      {"https://api.quorvel.example#f", false, std::nullopt},
      {"ftp://api.quorvel.example", true, std::nullopt},
      {"https://", false, std::nullopt},
      {"api.quorvel.example", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto base = cloud_base_of(c.origin, c.allow_loopback);
    if (c.base) {
      // The streamed text is evaluated only on failure, so error() is not called on a base that
      // holds a value.
      ASSERT_TRUE(base.has_value()) << c.origin << ": " << base.error();
      EXPECT_EQ(*base, *c.base);
    } else {
      EXPECT_FALSE(base.has_value()) << c.origin;
    }
  }
}

}  // namespace
}  // namespace quorvel::cloud
