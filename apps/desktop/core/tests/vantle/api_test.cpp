/*
 * Checks how a request to a Vantle is put together, without sending it.
 */
#include "vantle/api.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::vantle {
namespace {

// The two slashes that open the path become one in the URL, and the IPv6 host keeps its brackets.
// The token is added in a separate step, so a request has no Authorization header until then.
TEST(VantleRequestForm, UrlAndToken) {
  VantleApi api;
  api.address = *parse_vantle_address("fe80::1");
  const auto request = new_vantle_request("GET", api, "//v1/apps");
  EXPECT_EQ(request.http.method, "GET");
  EXPECT_EQ(request.http.url, "http://[fe80::1]:8843/v1/apps");
  EXPECT_FALSE(request.http.headers.contains("Authorization"));
  const auto with_token = with_vantle_token(request, "abc");
  EXPECT_EQ(with_token.http.headers.get("Authorization"), "Bearer abc");
  // Only the address was set above, so these are the default time limits.
  EXPECT_EQ(api.probe_timeout, std::chrono::seconds(4));
  EXPECT_EQ(api.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(api.approval_timeout, std::chrono::seconds(180));
  EXPECT_EQ(api.upload_timeout, std::chrono::seconds(1800));
}

}  // namespace
}  // namespace quorvel::vantle
