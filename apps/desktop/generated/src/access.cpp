/*
 * Decides whether a page may call a native command by looking up the command's grants and testing
 * each against the window label and then the page's address. Pattern and address go through the
 * same URL parsing, lower-casing and default-port step, so the two compare as plain values.
 * Nothing is kept between calls. An address that does not parse fits no grant, so such a call ends
 * in the refusal text.
 */
#include "generated/access.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "generated/app_context.hpp"
#include "text/ascii.hpp"

namespace quorvel::app {
namespace {

std::optional<std::uint16_t> effective_port(const boost::urls::url_view& url,
                                            std::string_view scheme) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return std::nullopt;
}

}  // namespace

bool SitePattern::matches(std::string_view url_text) const {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  std::string url_scheme = platform::text::ascii_lower(url.scheme());
  if (url_scheme != scheme || !url.has_authority()) return false;
  if (platform::text::ascii_lower(url.encoded_host()) != host) return false;
  return effective_port(url, url_scheme) == port;
}

std::expected<SitePattern, std::string> parse_site_url_pattern(std::string_view pattern_text) {
  constexpr std::string_view kAnyPath = "/*";
  if (!pattern_text.ends_with(kAnyPath))
    return std::unexpected(fmt::format("the site pattern must end in {}", kAnyPath));
  std::string_view origin_text = pattern_text.substr(0, pattern_text.size() - kAnyPath.size());
  auto origin = check_origin(origin_text, /*allow_loopback_http=*/true);
  if (!origin) return std::unexpected("the site pattern's origin is not usable: " + origin.error());
  auto parsed = boost::urls::parse_uri(*origin);
  if (!parsed) return std::unexpected("the site pattern's origin is not usable");
  SitePattern pattern;
  pattern.source = std::string(pattern_text);
  pattern.scheme = platform::text::ascii_lower(parsed->scheme());
  pattern.host = platform::text::ascii_lower(parsed->encoded_host());
  pattern.port = effective_port(*parsed, pattern.scheme);
  return pattern;
}

// An unknown command gives null; otherwise the pointer leads into the table and must not outlive
// it.
const std::vector<Grant>* AccessTable::grants_for(std::string_view command) const {
  auto it = commands.find(command);
  return it == commands.end() ? nullptr : &it->second;
}

std::string access_refusal_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

bool is_app_local_url(std::string_view url_text) {
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return false;
  return platform::text::ascii_lower(parsed->scheme()) == kAppLocalScheme &&
         parsed->has_authority() &&
         platform::text::ascii_lower(parsed->encoded_host()) == kAppLocalHost;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point for the last '*'.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes in one more character and matching restarts just after
      // it. With "ma*n" and "main-n", the 'n' of "main" fits first, then '-' forces a retry that
      // ends on the final 'n'.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Leftover pattern is a failure: "main-?" against "main-" still has its '?' unused.
  return p == pattern.size();
}

std::expected<void, std::string> check_command_access(const AccessTable& table,
                                                      std::string_view current_url,
                                                      std::string_view window_label,
                                                      std::string_view command) {
  if (const auto* grants = table.grants_for(command)) {
    for (const Grant& grant : *grants) {
      bool window_ok = false;
      for (const auto& pattern : grant.windows)
        window_ok = window_ok || glob_match(pattern, window_label);
      // Window and page must fit the same grant; a grant with no window patterns fits no window.
      if (!window_ok) continue;
      bool page_ok = grant.context == Grant::Context::local
                         ? is_app_local_url(current_url)
                         : grant.remote && grant.remote->matches(current_url);
      if (page_ok) return {};
    }
  }
  return std::unexpected(access_refusal_text(command));
}

}  // namespace quorvel::app
