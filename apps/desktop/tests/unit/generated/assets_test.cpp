/*
 * Checks that get() gives no value, instead of partial or empty bytes, for records whose stored
 * bytes are garbage or absent, so callers must test the result before use.
 */
#include <gtest/gtest.h>

#include "generated/app_context.hpp"

namespace quorvel::app {
namespace {

TEST(EmbeddedAssets, BrokenBytesGiveNothing) {
  static const std::uint8_t kGarbage[] = {0x1b, 0xff, 0x00, 0x12, 0x34};
  static const AssetRecord kRecords[] = {
      {"/broken.txt", "text/plain", kGarbage, 10, {}},
      {"/empty.txt", "text/plain", {}, 3, {}},
  };
  EmbeddedAssets assets(kRecords, {}, "default-src 'none'");
  EXPECT_FALSE(assets.get("/broken.txt").has_value());
  EXPECT_FALSE(assets.get("/empty.txt").has_value());
}

}  // namespace
}  // namespace quorvel::app
