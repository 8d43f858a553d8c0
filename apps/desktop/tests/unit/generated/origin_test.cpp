/*
 * Runs a table of addresses through check_origin and compares the canonical origin it returns, or
 * the fact that it refuses. An accepted origin comes back with a lower-case host, without the
 * closing slash and without the default port. Plain http passes only when the loopback flag is set
 * and the host is itself a loopback one.
 */
#include <gtest/gtest.h>

#include "generated/app_context.hpp"

namespace quorvel::app {
namespace {

TEST(Origins, Checks) {
  struct Case {
    const char* text;
    bool loopback_http;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://a.example", false, "https://a.example"},
      {"https://A.Example/", false, "https://a.example"},
      {"https://a.example:443", false, "https://a.example"},
      {"https://a.example:8443", false, "https://a.example:8443"},
      {"http://a.example", false, nullptr},
      {"http://a.example", true, nullptr},
      {"https://a.example/path", false, nullptr},
      {"https://u@a.example", false, nullptr},
      {"https://a.example?x=1", false, nullptr},
      {"https://a.example#f", false, nullptr},
      {"https://", false, nullptr},
      {"https://a.example:0", false, nullptr},
      {"ftp://a.example", false, nullptr},
      {"a.example", false, nullptr},
      {"", false, nullptr},
      {"http://127.0.0.1:4321", false, nullptr},
      {"http://127.0.0.1:4321", true, "http://127.0.0.1:4321"},
      {"http://127.9.9.9", true, "http://127.9.9.9"},
      {"http://[::1]:8080/", true, "http://[::1]:8080"},
      {"http://localhost:1", true, "http://localhost:1"},
      {"http://10.0.0.1:80", true, nullptr},
      {"https://127.0.0.1:9443", false, "https://127.0.0.1:9443"},
  };
  for (const auto& c : cases) {
    auto result = check_origin(c.text, c.loopback_http);
    if (c.canonical) {
      // The message asks for error() only when the assertion fails, so a result with a value is
      // not asked for it. The assertion also ends the test before the dereference below.
      ASSERT_TRUE(result.has_value()) << c.text << ": " << result.error();
      EXPECT_EQ(*result, c.canonical) << c.text;
    } else {
      EXPECT_FALSE(result.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorvel::app
