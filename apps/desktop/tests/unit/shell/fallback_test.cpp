#include "shell/fallback.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

TEST(FallbackView, WritesStateVersionSiteInThisOrder) {
  auto site = parse_url("https://quorvel.example");
  ASSERT_TRUE(site);
  Shell shell(*site, "0.1.31", "https://download.quorvel.example", nullptr);
  EXPECT_EQ(fallback_payload(shell).to_json().dump(),
            R"({"state":"starting","version":"0.1.31","site":"quorvel.example"})");
  shell.state.with([](ShellState& s) { s.fallback = FallbackState::too_old; });
  EXPECT_EQ(fallback_payload(shell).to_json().dump(),
            R"({"state":"too_old","version":"0.1.31","site":"quorvel.example"})");
}

}  // namespace
}  // namespace quorvel::app
