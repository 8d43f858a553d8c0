/*
 * Decides from an address's text alone whether it stays in the main window, goes to the browser or
 * is refused. The string overloads parse first and pass the result to the URL overloads; text that
 * does not parse is neither a route nor plain https, and is refused. Schemes and hosts compare
 * without case, but paths compare exactly and still percent-encoded, so an encoded spelling of a
 * route is not a route.
 */
#include "routes.hpp"

#include <array>

#include <boost/url/parse.hpp>

#include "generated/access.hpp"
#include "text/ascii.hpp"

namespace quorvel::app {
namespace {

namespace urls = boost::urls;

using platform::text::is_digit;
using platform::text::is_lower;
using platform::text::is_upper;
// Schemes and host names compare without regard to ASCII case.
constexpr auto lower = platform::text::ascii_lower;

// Lower-case Crockford base-32: digits and a to z without i, l, o and u.
bool is_code_char(char c) {
  return is_digit(c) || (is_lower(c) && c != 'i' && c != 'l' && c != 'o' && c != 'u');
}

bool is_redeem_char(char c) {
  return is_digit(c) || is_lower(c) || is_upper(c) || c == '_' || c == '-';
}

bool is_handle_char(char c) {
  return is_digit(c) || is_lower(c) || c == '_' || c == '-';
}
bool is_handle_end(char c) {
  return is_digit(c) || is_lower(c);
}

// True for empty text, so callers check the length themselves.
template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

std::optional<std::uint16_t> port_or_default(urls::url_view url) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  std::string scheme = lower(url.scheme());
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

bool has_user_or_password(urls::url_view url) {
  return !url.encoded_user().empty() || !url.encoded_password().empty();
}

// A path that a URL parser would still rewrite ("." or ".." segments, also percent-encoded):
// the web view never reports one, so such an address is not taken as a route.
bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    std::string segment =
        lower(path.substr(start, end == std::string_view::npos ? path.npos : end - start));
    for (std::size_t at; (at = segment.find("%2e")) != std::string::npos;)
      segment.replace(at, 3, ".");
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Examples: "/g/7k3m9x" is a route, but "/g/7k3m9o" is not because of the "o"; "/get/" is not
// either, since the fixed paths must match whole.
bool is_storefront_route_path(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kExact = {
      "/library", "/get", "/redeem", "/link", "/signin", "/signup", "/forgot"};
  for (std::string_view exact : kExact) {
    if (path == exact) return true;
  }
  // Only this prefix accepts any remainder, so it needs the dot check: "/library/../x" would
  // otherwise pass and then resolve outside the library. The character sets of the other prefixes
  // contain no dot, percent sign or slash.
  if (path.starts_with("/library/")) return !has_dot_segment(path);
  if (path.starts_with("/g/")) {
    std::string_view code = path.substr(3);
    return code.size() == 6 && all_of(code, is_code_char);
  }
  if (path.starts_with("/redeem/")) {
    std::string_view code = path.substr(8);
    return !code.empty() && code.size() <= 64 && all_of(code, is_redeem_char);
  }
  if (path.starts_with("/u/")) {
    std::string_view handle = path.substr(3);
    // Accepted ahead of the length rule, which its two characters would fail.
    if (handle == "me") return true;
    return handle.size() >= 3 && handle.size() <= 32 && all_of(handle, is_handle_char) &&
           is_handle_end(handle.front()) && is_handle_end(handle.back());
  }
  return false;
}

// Requires the site's scheme, host and effective port, no user or password, and a route path.
// Query and fragment play no part.
bool is_in_app_route(urls::url_view site, urls::url_view url) {
  if (lower(url.scheme()) != lower(site.scheme())) return false;
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  if (lower(url.encoded_host()) != lower(site.encoded_host())) return false;
  if (port_or_default(url) != port_or_default(site)) return false;
  if (has_user_or_password(url)) return false;
  return is_storefront_route_path(url.encoded_path());
}

bool is_plain_https(urls::url_view url) {
  return lower(url.scheme()) == "https" && url.has_authority() && !url.encoded_host().empty() &&
         !has_user_or_password(url);
}

NavigationVerdict classify_navigation(urls::url_view site, urls::url_view url) {
  if (is_app_local_url(url.buffer())) return NavigationVerdict::keep;
  if (lower(url.scheme()) == "about" &&
      (url.encoded_path() == "blank" || url.encoded_path() == "srcdoc"))
    return NavigationVerdict::keep;
  // Must come before the plain https test: a route on an https site passes both, and would
  // otherwise open in the browser.
  if (is_in_app_route(site, url)) return NavigationVerdict::keep;
  if (is_plain_https(url)) return NavigationVerdict::open_outside;
  return NavigationVerdict::refuse;
}

std::optional<urls::url> parse_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  // The parse result only refers to `text`; the copy owns its characters and may outlive it.
  return urls::url(*parsed);
}

bool is_in_app_route(urls::url_view site, std::string_view url) {
  auto parsed = urls::parse_uri(url);
  return parsed && is_in_app_route(site, *parsed);
}

bool is_plain_https(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  return parsed && is_plain_https(*parsed);
}

NavigationVerdict classify_navigation(urls::url_view site, std::string_view url) {
  auto parsed = urls::parse_uri(url);
  return parsed ? classify_navigation(site, *parsed) : NavigationVerdict::refuse;
}

urls::url site_url_with_path(urls::url_view site, std::string_view path) {
  urls::url out(site);
  out.set_path(path);
  out.remove_query();
  out.remove_fragment();
  return out;
}

// The first call succeeds. A refused call leaves `last_` alone, so the interval runs from the last
// granted one: after a grant at 0 ms, 399 ms is refused and 400 ms granted. A time earlier than
// the last grant is refused too.
bool ExternalOpenThrottle::try_take(Clock::time_point now) {
  if (last_ && (now < *last_ || now - *last_ < kInterval)) return false;
  last_ = now;
  return true;
}

}  // namespace quorvel::app
