// Pure rules of the network layer: URL targets, proxy choice from the environment,
// header lookup, what an error code of Beast, Asio or OpenSSL means.
#include <gtest/gtest.h>

#include <map>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "net/detail.hpp"
#include "net/http_client.hpp"

namespace quorvel::platform::net {
namespace {

TEST(ErrorClass, EachCodeHasOneMeaning) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  using C = detail::ErrorClass;
  const std::pair<detail::error_code, C> cases[] = {
      {beast::error::timeout, C::timeout},
      {asio::error::operation_aborted, C::cancelled},
      {asio::error::bad_descriptor, C::bad_descriptor},
      {asio::error::eof, C::eof},
      {asio::ssl::error::stream_truncated, C::tls_truncated},
      {detail::error_code(static_cast<int>(0x0A000086), asio::error::get_ssl_category()), C::tls},
      {beast::http::error::end_of_stream, C::http_end_of_stream},
      {beast::http::error::partial_message, C::http_partial},
      {beast::http::error::body_limit, C::http_body_limit},
      {beast::http::error::header_limit, C::http_header_limit},
      {beast::http::error::bad_version, C::http_other},
      {beast::websocket::error::closed, C::ws_closed},
      {beast::websocket::error::message_too_big, C::ws_too_big},
      {beast::websocket::error::buffer_overflow, C::ws_too_big},
      {beast::websocket::error::bad_opcode, C::ws_other},
      {asio::error::connection_refused, C::system},
      {asio::error::host_not_found, C::other},
  };
  for (const auto& [ec, want] : cases) EXPECT_EQ(detail::classify_error(ec), want) << ec.message();
}

TEST(ParseTarget, TakesUrlsApart) {
  struct Case {
    std::string url;
    bool websocket;
    std::string origin, host_header, target;
    bool tls;
  };
  const Case cases[] = {
      {"http://192.168.0.189:8843/vantle/info", false, "http://192.168.0.189:8843",
       "192.168.0.189:8843", "/vantle/info", false},
      {"https://API.Example.com/v1/me?x=1#frag", false, "https://api.example.com:443",
       "api.example.com", "/v1/me?x=1", true},
      {"http://[::1]:8080", false, "http://[::1]:8080", "[::1]:8080", "/", false},
      {"http://example.com:80/a%20b", false, "http://example.com:80", "example.com", "/a%20b",
       false},
      {"ws://127.0.0.1:9/v1/logs?package=a&token=%2B", true, "ws://127.0.0.1:9", "127.0.0.1:9",
       "/v1/logs?package=a&token=%2B", false},
      {"wss://rt.example.com/app/key", true, "wss://rt.example.com:443", "rt.example.com",
       "/app/key", true},
  };
  for (const auto& c : cases) {
    auto t = detail::parse_target(c.url, c.websocket);
    ASSERT_TRUE(t) << c.url << ": " << t.error();
    EXPECT_EQ(t->origin(), c.origin) << c.url;
    EXPECT_EQ(t->host_header, c.host_header) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
  }
}

TEST(ParseTarget, RefusesUnusableUrls) {
  for (const char* url :
       {"", "example.com/x", "ftp://example.com/", "ws://example.com/", "http://", "http://host:0/",
        "http://host:70000/", "http://a b/", "http://host/\r\nX: y"}) {
    EXPECT_FALSE(detail::parse_target(url, false)) << url;
  }
  EXPECT_FALSE(detail::parse_target("http://example.com/", true));
}

TEST(NoProxy, MatchesHostsDomainsAddressesAndPorts) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    bool matches;
  };
  const Case cases[] = {
      {"*", "anything.example", 443, true},
      {"example.com", "example.com", 443, true},
      {"example.com", "api.example.com", 443, true},
      {".example.com", "api.example.com", 443, true},
      {".example.com", "example.com", 443, true},
      {"*.example.com", "a.b.example.com", 443, true},
      {"example.com", "notexample.com", 443, false},
      {"example.com", "example.com.evil", 443, false},
      {"EXAMPLE.com", "Example.COM", 443, true},
      {" foo , localhost ", "localhost", 80, true},
      {"127.0.0.1", "127.0.0.1", 8080, true},
      {"127.0.0.0/8", "127.9.9.9", 80, true},
      {"10.0.0.0/8", "127.0.0.1", 80, false},
      {"::1", "::1", 80, true},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 8081, false},
      {"example.com:8443", "example.com", 8443, true},
      {"example.com:8443", "example.com", 443, false},
      {"", "example.com", 443, false},
      {",,", "example.com", 443, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host, c.port), c.matches)
        << "'" << c.list << "' vs " << c.host << ":" << c.port;
  }
}

TEST(ProxyFromEnv, ChoosesByScheme) {
  std::map<std::string, std::string> env;
  EnvGetter getenv = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };

  EXPECT_EQ(*proxy_from_env("https", "api.example.com", 443, getenv), std::nullopt);

  env = {{"HTTPS_PROXY", "http://proxy.local:3128"}, {"http_proxy", "plain.local:8080"}};
  auto https = proxy_from_env("https", "api.example.com", 443, getenv);
  ASSERT_TRUE(https && *https);
  EXPECT_EQ((*https)->host, "proxy.local");
  EXPECT_EQ((*https)->port, 3128);
  EXPECT_EQ((*https)->authorization, "");
  auto http = proxy_from_env("http", "api.example.com", 80, getenv);
  ASSERT_TRUE(http && *http);
  EXPECT_EQ((*http)->host, "plain.local");
  EXPECT_EQ((*http)->port, 8080);

  // Lower case wins over upper case; credentials become Basic authorization.
  env = {{"https_proxy", "http://user:p%40ss@lower.local"}, {"HTTPS_PROXY", "http://upper.local"}};
  https = proxy_from_env("https", "api.example.com", 443, getenv);
  ASSERT_TRUE(https && *https);
  EXPECT_EQ((*https)->host, "lower.local");
  EXPECT_EQ((*https)->port, 80);
  EXPECT_EQ((*https)->authorization, "Basic dXNlcjpwQHNz");  // user:p@ss

  // ALL_PROXY alone is not used.
  env = {{"ALL_PROXY", "http://all.local:1"}, {"all_proxy", "http://all.local:1"}};
  EXPECT_EQ(*proxy_from_env("https", "api.example.com", 443, getenv), std::nullopt);

  env = {{"https_proxy", "http://proxy.local:3128"}, {"NO_PROXY", "example.com"}};
  EXPECT_EQ(*proxy_from_env("https", "api.example.com", 443, getenv), std::nullopt);
  EXPECT_TRUE(*proxy_from_env("https", "example.org", 443, getenv));

  env = {{"https_proxy", "socks5://proxy.local:1080"}};
  EXPECT_FALSE(proxy_from_env("https", "api.example.com", 443, getenv));
}

TEST(Headers, LookUpIgnoringCase) {
  Headers h{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}};
  h.add("set-cookie", "b=2");
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get_all("SET-COOKIE").size(), 2u);
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.get_all("set-cookie"), std::vector<std::string_view>{"c=3"});
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.contains("content-type"));
  EXPECT_EQ(h.get("missing"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::platform::net
