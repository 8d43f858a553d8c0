#include "site.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

TEST(ReleaseManifest, ReadsOnlyAStringMinimumOfAnObject) {
  EXPECT_EQ(manifest_minimum(R"({"minimum":"0.2.0","version":"1"})"), "0.2.0");
  EXPECT_EQ(manifest_minimum(R"({"minimum":" 0.2.0 "})"), "0.2.0");
  // Any Unicode white space, as the program trims everywhere: else the check passes silently.
  EXPECT_EQ(manifest_minimum("{\"minimum\":\"\u00A00.2.0\u3000\u2028\"}"), "0.2.0");
  EXPECT_EQ(manifest_minimum(R"({"minimum":2})"), std::nullopt);
  EXPECT_EQ(manifest_minimum(R"({"version":"1"})"), std::nullopt);
  EXPECT_EQ(manifest_minimum(R"(["0.2.0"])"), std::nullopt);
  EXPECT_EQ(manifest_minimum("<html>"), std::nullopt);
  EXPECT_EQ(manifest_minimum(""), std::nullopt);
}

}  // namespace
}  // namespace quorvel::app
