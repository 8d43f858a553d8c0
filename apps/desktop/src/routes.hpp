// Which addresses are the storefront's own routes, and what happens to a navigation of the
// main web view: stays in the window, goes to the desktop's browser, or is refused. Pure:
// no state, no window; the shell wires these into the web view's hooks.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace quorvel::app {

enum class NavigationVerdict { keep = 0, open_outside = 1, refuse = 2 };

// The path rules alone (exact path as the URL parser writes it; no query, no fragment).
bool is_storefront_route_path(std::string_view path);

// The URL is a storefront route on the site's origin: same scheme, same host, same port
// (default ports filled in), no user info, and a route path.
bool is_in_app_route(boost::urls::url_view site, boost::urls::url_view url);
// https, a non-empty host, no user name and no password.
bool is_plain_https(boost::urls::url_view url);
NavigationVerdict classify_navigation(boost::urls::url_view site, boost::urls::url_view url);

// Text forms: an address that does not parse is not a route, not plain https, and
// its navigation is refused.
bool is_in_app_route(boost::urls::url_view site, std::string_view url);
bool is_plain_https(std::string_view url);
NavigationVerdict classify_navigation(boost::urls::url_view site, std::string_view url);

// A copy of the site URL with the given path (percent-encoded as a path needs), no query, no
// fragment.
boost::urls::url site_url_with_path(boost::urls::url_view site, std::string_view path);

// Parses an absolute URL; nothing when it does not parse.
std::optional<boost::urls::url> parse_url(std::string_view text);

// The timing rule of the throttled opener: at most one opening per 400 ms. Not locked: keep it
// inside the Shell's locked state and call try_take under that lock. The time is taken before
// the opening is tried, so a failed opening also holds off the next one.
class ExternalOpenThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kInterval = std::chrono::milliseconds(400);

  // True (and `now` recorded) when no opening was recorded, or `now` is at least 400 ms after
  // it. False when within 400 ms, or when `now` reads earlier than the recorded opening.
  bool try_take(Clock::time_point now);
  std::optional<Clock::time_point> last() const { return last_; }

 private:
  std::optional<Clock::time_point> last_;
};

}  // namespace quorvel::app
