/*
 * Covers the two ways the built-in fallback page learns its facts: the payload made from the
 * shell's state, and the site's host written into the page's HTML beforehand.
 */
#include "shell/fallback.hpp"

#include <gtest/gtest.h>

#include "generated/app_context.hpp"

namespace quorvel::app {
namespace {

TEST(FallbackView, WritesStateVersionSiteInThisOrder) {
  auto site = parse_url("https://quorvel.example");
  ASSERT_TRUE(site);
  Shell shell(*site, "0.1.31", "https://download.quorvel.example", nullptr);
  // Comparing the dumped text checks key order as well as values. The payload is made afresh from
  // the current state, so the change below shows in the next call.
  EXPECT_EQ(fallback_payload(shell).to_json().dump(),
            R"({"state":"starting","version":"0.1.31","site":"quorvel.example"})");
  shell.state.with([](ShellState& s) { s.fallback = FallbackState::too_old; });
  EXPECT_EQ(fallback_payload(shell).to_json().dump(),
            R"({"state":"too_old","version":"0.1.31","site":"quorvel.example"})");
}

// Before its state arrives the built-in page already names the configured site, not the host
// it was written with.
TEST(FallbackView, BuiltInPageNamesTheConfiguredSite) {
  auto context = generated_context();
  ASSERT_TRUE(context) << context.error();
  auto page = context->assets.get("/index.html");
  ASSERT_TRUE(page);
  auto site = parse_url("https://store.example.org:8443");
  ASSERT_TRUE(site);
  // Only the host goes into the page; port 8443 is left out.
  auto filled = with_site_host(*page, *site);
  const std::string html(filled.begin(), filled.end());
  EXPECT_NE(html.find(R"(<span data-fill="site">store.example.org</span>)"), std::string::npos);
  EXPECT_EQ(html.find("quorvel.example"), std::string::npos);
  // The new host has 17 characters and the old one 15, so the page grows by exactly 2: one
  // replacement and nothing else changed.
  EXPECT_EQ(filled.size(), page->size() + std::string_view("store.example.org").size() -
                               std::string_view("quorvel.example").size());
}

}  // namespace
}  // namespace quorvel::app
