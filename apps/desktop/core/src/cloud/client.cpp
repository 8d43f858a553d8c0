/*
 * Checks the cloud origin, builds the HTTP client for it and carries requests to an answer or a
 * CloudError. create goes through the origin check before it builds anything, so a refused origin
 * costs no client. fetch_answer puts the time-out and size limit on a request, may send it a
 * second time, and turns transport failures and statuses outside 200 to 299 into errors.
 * fetch_json_value supplies strict JSON parsing as the decoder. Failures travel as values in
 * std::expected.
 */
#include "cloud/client.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "cloud/session.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace quorvel::cloud {

namespace {

constexpr std::string_view kOriginRefused =
    "the cloud API origin must be an https origin with a host and no path";

// Judges the host as written, without a name lookup, so another name that resolves to the local
// machine does not count.
bool loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return (url.host_ipv4_address().to_uint() >> 24) == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return platform::text::ascii_iequals(url.encoded_host(), "localhost");
    default:
      return false;
  }
}

}  // namespace

std::string cloud_user_agent(std::string_view version) {
  return fmt::format("Quorvel-Desktop/{}", version);
}

std::expected<std::string, std::string> cloud_base_of(std::string_view origin,
                                                      bool allow_loopback_http) {
  // Trailing slashes go first, so a host followed by "/" passes the empty path test below while
  // one followed by "/v1" is refused.
  std::string_view trimmed = origin;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(trimmed);
  if (!parsed) return std::unexpected(std::string(kOriginRefused));
  const auto& url = *parsed;
  const bool https = url.scheme_id() == boost::urls::scheme::https;
  const bool loopback_http =
      allow_loopback_http && url.scheme_id() == boost::urls::scheme::http && loopback_host(url);
  // Plain http needs both the caller's flag and a loopback host; the flag alone does not open it
  // to other hosts.
  if (!https && !loopback_http) return std::unexpected(std::string(kOriginRefused));
  if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo() ||
      !url.encoded_path().empty() || url.has_query() || url.has_fragment()) {
    return std::unexpected(std::string(kOriginRefused));
  }
  // The base is returned as typed, port included, and without a slash at its end; join_url counts
  // on that when it adds its own.
  return std::string(trimmed);
}

// Takes base as given; the origin check is in create, so a client built directly must be handed a
// base that already passed it.
CloudClient::CloudClient(std::string base, std::shared_ptr<net::HttpClient> http,
                         std::shared_ptr<core::SecretStore> store, net::Duration request_timeout)
    : base_(std::move(base)),
      http_(std::move(http)),
      store_(std::move(store)),
      request_timeout_(request_timeout),
      clock_(&unix_now_ms) {}

std::expected<std::shared_ptr<CloudClient>, std::string> CloudClient::create(
    CloudClientOptions options) {
  auto base = cloud_base_of(options.origin, options.allow_loopback_http);
  if (!base) return std::unexpected(std::move(base.error()));
  auto settings = cloud_client_settings(cloud_user_agent(options.version));
  settings.extra_ca_file = std::move(options.extra_ca_file);
  auto http = net::HttpClient::create(std::move(settings));
  if (!http) return std::unexpected(std::move(http.error()));
  return std::make_shared<CloudClient>(std::move(*base), std::move(*http), std::move(options.store),
                                       options.request_timeout);
}

net::ClientSettings cloud_client_settings(std::string user_agent) {
  net::ClientSettings s;
  s.user_agent = std::move(user_agent);
  s.connect_timeout = std::chrono::seconds(20);
  s.read_timeout = std::chrono::seconds(60);
  s.follow_redirects = net::kMaxRedirects;
  s.use_environment_proxy = true;
  s.keep_alive_idle = std::chrono::seconds(5);
  return s;
}

// Works byte by byte, so a non-ASCII character in UTF-8 becomes one escape for each of its bytes.
// Dot and slash are escaped as well: "a.b/c" gives "a%2Eb%2Fc".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type keeps c >> 4 between 0 and 15; a negative char would index outside kHex.
  for (unsigned char c : text) {
    bool keep = platform::text::is_alnum(static_cast<char>(c)) || c == '-' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// Leading slashes of the path are dropped so that one slash joins the parts: "b" and "//v1/apps"
// give "b/v1/apps".
std::string join_url(std::string_view base, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

void with_bearer(net::Request& request, std::string_view token) {
  request.headers.set("Authorization", fmt::format("Bearer {}", token));
}

bool is_stale_connection(const net::HttpError& error) {
  return error.broke_after_connect();
}

CloudError transport_error(const net::HttpError& error) {
  // The time-out is tested first, so it gets its own words even when the error also carries text
  // or a code. The last line is for an error with neither.
  if (error.is_timeout()) return CloudError::unreachable("it took too long to answer");
  if (!error.text.empty()) return CloudError::unreachable(error.text);
  if (error.code) return CloudError::unreachable(error.code.message());
  return CloudError::unreachable("the connection failed");
}

CloudError read_error_envelope(std::uint16_t status, std::string_view body) {
  namespace json = platform::json;
  // Gives up at the first part that is missing or of the wrong kind, so the server's code and
  // message are used only when both are there.
  auto envelope = [&]() -> json::Result<CloudError> {
    auto doc = json::parse_strict(body);
    if (!doc) return std::unexpected(doc.error());
    auto outer = json::StrictObject::from(*doc);
    if (!outer) return std::unexpected(outer.error());
    auto inner = outer->required_object("error");
    if (!inner) return std::unexpected(inner.error());
    auto code = inner->required_string("code");
    if (!code) return std::unexpected(code.error());
    auto message = inner->required_string("message");
    if (!message) return std::unexpected(message.error());
    return CloudError::api(std::move(*code), std::move(*message), status);
  }();
  if (envelope) return std::move(*envelope);
  // The body may hold any bytes, such as a proxy's error page, so it is made valid UTF-8 before
  // its start is quoted.
  const std::string text = platform::text::utf8_lossy(body);
  return CloudError::api(
      "error",
      fmt::format("Quorvel answered {}: {}", status, platform::text::first_chars(text, 200)),
      status);
}

boost::asio::awaitable<std::expected<net::Response, net::HttpError>> send_request(
    std::shared_ptr<CloudClient> client, net::Request request) {
  // The client parameter lives in the coroutine frame and keeps the CloudClient alive until the
  // send is over.
  co_return co_await client->http()->send(std::move(request));
}

boost::asio::awaitable<std::expected<RawAnswer, CloudError>> fetch_answer(
    std::shared_ptr<CloudClient> client, RequestBuild request,
    std::optional<net::Duration> timeout) {
  // A request that could not be built is reported as unreachable, and nothing is sent.
  if (!request) co_return std::unexpected(CloudError::unreachable(request.error()));
  request->timeout = timeout.value_or(client->request_timeout());
  request->max_body = kMaxAnswerBytes;
  // Only a GET or a PUT may be sent twice: both are safe to repeat.
  std::optional<net::Request> copy;
  // The copy has to be made before the first send, which moves the request away. For a POST it
  // stays empty, and that alone keeps it from being sent again.
  if (request->method == "GET" || request->method == "PUT") copy = *request;

  auto answer = co_await send_request(client, std::move(*request));
  if (!answer && copy && is_stale_connection(answer.error())) {
    // One repeat at most: the second result stands, even if the connection broke again.
    answer = co_await send_request(client, std::move(*copy));
  }
  if (!answer) co_return std::unexpected(transport_error(answer.error()));
  // A 204 passes, while a 304 that reaches this point is treated as an error like a 404.
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(read_error_envelope(answer->status, answer->body));
  }
  co_return RawAnswer{answer->status, std::move(answer->body)};
}

// Parsing is the whole decoding here: the value is handed on without a check of its fields.
platform::json::Result<JsonValue> decode_json_value(std::string_view text) {
  return platform::json::parse_strict(text);
}

boost::asio::awaitable<std::expected<JsonValue, CloudError>> fetch_json_value(
    std::shared_ptr<CloudClient> client, RequestBuild request,
    std::optional<net::Duration> timeout) {
  co_return co_await fetch_json<JsonValue>(std::move(client), std::move(request),
                                           &decode_json_value, timeout);
}

}  // namespace quorvel::cloud
