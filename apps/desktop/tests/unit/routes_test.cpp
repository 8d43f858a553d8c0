/*
 * Checks the address rules from the inside out: first paths alone, then paths within the site's
 * origin, then the verdict on a whole navigation, which depends on both. Further tests cover plain
 * https addresses, the building of site addresses and the limit on opening things outside. The
 * rules are mostly tables of an input and its expected answer, and the throttle is handed its
 * times, so nothing here waits.
 */
#include "routes.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced without a check, which holds only while the literal is a valid
// address.
boost::urls::url site() {
  return *parse_url("https://quorvel.example");
}

TEST(RoutePath, TableOfPaths) {
  struct Case {
    const char* path;
    bool route;
  };
  // A code after "/g/" has exactly six characters, in lower case and without i, l, o or u. Handles
  // after "/u/" may not begin or end with an underscore, and "me" passes although "ab", of the
  // same length, does not. Dot segments are refused in plain and in percent-encoded form.
  const Case cases[] = {
      {"/library", true},
      {"/get", true},
      {"/redeem", true},
      {"/link", true},
      {"/signin", true},
      {"/signup", true},
      {"/forgot", true},
      {"/library/", true},
      {"/library/game/x", true},
      {"/libraryx", false},
      {"/Library", false},
      {"/", false},
      {"", false},
      {"/library/../admin", false},
      {"/library/%2E%2E/x", false},
      {"/g/abc123", true},
      {"/g/ABC123", false},
      {"/g/abi123", false},
      {"/g/abl123", false},
      {"/g/abo123", false},
      {"/g/abu123", false},
      {"/g/abc12", false},
      {"/g/abc1234", false},
      {"/g/", false},
      {"/redeem/X_y-1", true},
      {"/redeem/", false},
      {"/redeem/a.b", false},
      {"/redeem/a%20b", false},
      {"/u/me", true},
      {"/u/a_b", true},
      {"/u/ab", false},
      {"/u/_ab", false},
      {"/u/ab_", false},
      {"/u/Abc", false},
      {"/u/m", false},
      {"/u/", false},
      {"/u/abc-def_0", true},
      {"/u/me/x", false},
      {"/get/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_storefront_route_path(c.path), c.route) << c.path;

  // Both sides of each upper limit: 64 characters for a redeem code, 32 for a handle. Parentheses
  // matter here, since braces would make a string of two characters instead of a repeated one.
  std::string code64(64, 'a'), code65(65, 'a'), handle32(32, 'a'), handle33(33, 'a');
  EXPECT_TRUE(is_storefront_route_path("/redeem/" + code64));
  EXPECT_FALSE(is_storefront_route_path("/redeem/" + code65));
  EXPECT_TRUE(is_storefront_route_path("/u/" + handle32));
  EXPECT_FALSE(is_storefront_route_path("/u/" + handle33));
}

TEST(InAppRoute, OriginRules) {
  struct Case {
    const char* url;
    bool route;
  };
  // Upper case in the host and the explicit default port 443 still name the same origin. A user
  // name refuses the address even when host and path are right.
  const Case cases[] = {
      {"https://quorvel.example/library", true},
      {"https://quorvel.example/library?x=1#top", true},
      {"https://QUORVEL.example/library", true},
      {"https://quorvel.example:443/library", true},
      {"https://quorvel.example:8443/library", false},
      {"http://quorvel.example/library", false},
      {"https://user@quorvel.example/library", false},
      {"https://user:pw@quorvel.example/library", false},
      {"https://other.example/library", false},
      {"https://quorvel.example.evil.example/library", false},
      {"https://quorvel.example/", false},
      {"quorvel-app://localhost/index.html", false},
      {"not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_in_app_route(site(), std::string_view(c.url)), c.route) << c.url;
}

// An address without a port means port 80 for http, so it differs from the site on 4321 just as
// 4322 does.
TEST(InAppRoute, LoopbackSiteWithPort) {
  auto loop = *parse_url("http://127.0.0.1:4321");
  EXPECT_TRUE(is_in_app_route(loop, std::string_view("http://127.0.0.1:4321/library")));
  EXPECT_FALSE(is_in_app_route(loop, std::string_view("http://127.0.0.1:4322/library")));
  EXPECT_FALSE(is_in_app_route(loop, std::string_view("http://127.0.0.1/library")));
}

TEST(Navigation, Classification) {
  struct Case {
    const char* url;
    NavigationVerdict verdict;
  };
  // Being on the site is not enough to stay in the window: "/admin" has the right origin but is no
  // route, so it opens outside. Only https without a user name may go outside; other foreign
  // addresses are refused rather than handed on.
  const Case cases[] = {
      {"quorvel-app://localhost/index.html", NavigationVerdict::keep},
      {"quorvel-app://localhost/other", NavigationVerdict::keep},
      {"quorvel-app://elsewhere/index.html", NavigationVerdict::refuse},
      {"about:blank", NavigationVerdict::keep},
      {"about:srcdoc", NavigationVerdict::keep},
      {"about:config", NavigationVerdict::refuse},
      {"https://quorvel.example/library", NavigationVerdict::keep},
      {"https://quorvel.example/admin", NavigationVerdict::open_outside},
      {"https://elsewhere.example/page", NavigationVerdict::open_outside},
      {"https://user@elsewhere.example/", NavigationVerdict::refuse},
      {"http://elsewhere.example/", NavigationVerdict::refuse},
      {"mailto:someone@example.com", NavigationVerdict::refuse},
      {"file:///etc/passwd", NavigationVerdict::refuse},
      {"javascript:alert(1)", NavigationVerdict::refuse},
      {"quorvel://job/1", NavigationVerdict::refuse},
      {"::::", NavigationVerdict::refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_navigation(site(), std::string_view(c.url)), c.verdict) << c.url;
}

TEST(PlainHttps, Rules) {
  EXPECT_TRUE(is_plain_https(std::string_view("https://example.com/a?b#c")));
  // Three slashes leave the host empty, so the scheme alone does not make an address acceptable.
  EXPECT_FALSE(is_plain_https(std::string_view("https:///path")));
  EXPECT_FALSE(is_plain_https(std::string_view("https://u:p@example.com/")));
  EXPECT_FALSE(is_plain_https(std::string_view("http://example.com/")));
}

TEST(SiteUrl, WithPath) {
  // The site's own query and fragment must not leak into the address built from it.
  auto with_query = *parse_url("https://quorvel.example/?a=1#f");
  EXPECT_EQ(site_url_with_path(with_query, "/library").buffer(), "https://quorvel.example/library");
  EXPECT_EQ(site_url_with_path(site(), "/get").buffer(), "https://quorvel.example/get");
  EXPECT_EQ(site_url_with_path(site(), "/library/game/a b").buffer(),
            "https://quorvel.example/library/game/a%20b");
  auto loop = *parse_url("http://127.0.0.1:4321");
  EXPECT_EQ(site_url_with_path(loop, "/library").buffer(), "http://127.0.0.1:4321/library");
}

TEST(ExternalOpenThrottle, FourHundredMilliseconds) {
  ExternalOpenThrottle throttle;
  // The ten seconds keep t0 - 1ms, used below, later than the clock's epoch.
  auto t0 = ExternalOpenThrottle::Clock::time_point{} + 10s;
  EXPECT_TRUE(throttle.try_take(t0));
  EXPECT_FALSE(throttle.try_take(t0 + 100ms));
  EXPECT_FALSE(throttle.try_take(t0 + 399ms));
  EXPECT_FALSE(throttle.try_take(t0 - 1ms));  // clock reads earlier: refused, nothing recorded
  EXPECT_EQ(throttle.last(), t0);
  // This passes only because refusals are not recorded: had the attempt at 399 ms moved the last
  // time, just 1 ms would have gone by. The limit itself is inclusive, so exactly 400 ms is
  // enough.
  EXPECT_TRUE(throttle.try_take(t0 + 400ms));
  EXPECT_EQ(throttle.last(), t0 + 400ms);
}

}  // namespace
}  // namespace quorvel::app
