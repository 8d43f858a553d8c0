#include "site.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

TEST(ReleaseManifest, ReadsOnlyAStringMinimumOfAnObject) {
  EXPECT_EQ(manifest_minimum(R"({"minimum":"0.2.0","version":"1"})"), "0.2.0");
  EXPECT_EQ(manifest_minimum(R"({"minimum":" 0.2.0 "})"), " 0.2.0 ");
  EXPECT_EQ(manifest_minimum(R"({"minimum":2})"), std::nullopt);
  EXPECT_EQ(manifest_minimum(R"({"version":"1"})"), std::nullopt);
  EXPECT_EQ(manifest_minimum(R"(["0.2.0"])"), std::nullopt);
  EXPECT_EQ(manifest_minimum("<html>"), std::nullopt);
  EXPECT_EQ(manifest_minimum(""), std::nullopt);
}

}  // namespace
}  // namespace quorvel::app
