/*
 * Vets one origin text and rewrites it in a single canonical form, so that other code can append a
 * path to it or compare it directly. Checks run in order and the first one to fail supplies the
 * message.
 */
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "generated/app_context.hpp"
#include "net/loopback.hpp"
#include "text/ascii.hpp"

namespace quorvel::app {
std::expected<std::string, std::string> check_origin(std::string_view text,
                                                     bool allow_loopback_http) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("it is not an absolute URL");
  const boost::urls::url_view& url = *parsed;
  std::string scheme = platform::text::ascii_lower(url.scheme());
  if (!url.has_authority() || url.encoded_host().empty()) return std::unexpected("it has no host");
  if (url.has_userinfo()) return std::unexpected("it carries a user name or password");
  if (!(url.encoded_path().empty() || url.encoded_path() == "/"))
    return std::unexpected("it has a path; an origin has none");
  if (url.has_query() || url.has_fragment())
    return std::unexpected("it has a query or a fragment; an origin has none");
  if (url.has_port() && (url.port().empty() || url.port_number() == 0))
    return std::unexpected("its port is not a number from 1 to 65535");
  if (scheme == "http") {
    if (!allow_loopback_http || !platform::net::is_loopback_host(url))
      return std::unexpected("it is not https");
  } else if (scheme != "https") {
    return std::unexpected("it is not https");
  }
  std::string out = scheme + "://" + platform::text::ascii_lower(url.encoded_host_and_port());
  std::uint16_t default_port = scheme == "https" ? 443 : 80;
  if (url.has_port() && url.port_number() == default_port) {
    out.resize(out.size() - url.port().size() - 1);
  }
  return out;
}

}  // namespace quorvel::app
