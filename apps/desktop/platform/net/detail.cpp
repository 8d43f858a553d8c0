/*
 * Holds the steps a network client takes to open a connection: it splits a URL into a checked
 * target, finds the host's addresses, connects with TCP and sets up TLS so that the peer's
 * certificate must match the target. Deadlines are optional points in time on the steady clock,
 * and an absent one means no limit. Failures travel as error codes or messages in the return
 * value, and further helpers sort those codes into classes and put them into words. The last
 * functions check text meant for HTTP header names and values.
 */
#include "net/detail.hpp"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <thread>

#include "text/ascii.hpp"

namespace quorvel::platform::net::detail {

namespace {

// Gives the error code back as a value from co_await instead of throwing it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number from 1 to 65535: "80a" stops before its end, and "0" and
  // "65536" are out of range.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string Target::origin() const {
  return scheme + "://" + authority();
}

std::string Target::authority() const {
  // A colon in the host can only mean an IPv6 address, which needs brackets to keep it apart from
  // the port: "::1" with port 443 gives "[::1]:443". Unlike host_header, the port is written even
  // when it is the default.
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return out + ":" + std::to_string(port);
}

std::expected<Target, std::string> parse_target(std::string_view url, bool websocket) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("the URL is not valid");
  const boost::urls::url_view& u = *parsed;
  Target t;
  t.scheme = text::ascii_lower(u.scheme());
  std::uint16_t default_port = 0;
  // The flag decides which pair of schemes is accepted, so an http URL is refused for a WebSocket
  // and a ws URL for plain HTTP.
  if (t.scheme == (websocket ? "ws" : "http")) {
    default_port = 80;
  } else if (t.scheme == (websocket ? "wss" : "https")) {
    default_port = 443;
    t.tls = true;
  } else {
    return std::unexpected(websocket ? "the URL's scheme is not ws or wss"
                                     : "the URL's scheme is not http or https");
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.host_is_ip = true;
      t.host = text::ascii_lower(u.host_address());
      break;
    case boost::urls::host_type::name:
      t.host = text::ascii_lower(u.host_address());
      break;
    default:
      return std::unexpected("the URL has no usable host");
  }
  if (t.host.empty()) return std::unexpected("the URL has no host");
  // host_address() has its percent-escapes decoded, so "a%0D%0Ab" would bring a line break into
  // the Host header. The length of 6 is given because the list starts with a zero byte.
  if (t.host.find_first_of(std::string_view("\0\r\n /\\", 6)) != std::string::npos) {
    return std::unexpected("the URL's host is not valid");
  }
  t.port = default_port;
  if (u.has_port() && !u.port().empty()) {
    auto port = parse_port(u.port());
    if (!port) return std::unexpected("the URL's port is not valid");
    t.port = *port;
  }
  // Path and query stay percent-encoded, ready for the request line. A fragment is not carried
  // over, as it is never sent to a server.
  t.target = std::string(u.encoded_path());
  if (t.target.empty()) t.target = "/";
  if (t.target.front() != '/') return std::unexpected("the URL's path is not valid");
  if (u.has_query()) {
    t.target += '?';
    t.target += std::string(u.encoded_query());
  }
  std::string bracketed =
      u.host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.host_header = t.port == default_port ? bracketed : bracketed + ":" + std::to_string(t.port);
  // Put together from the checked parts, so user info and the fragment of the given URL are gone
  // and the scheme and host are in lower case.
  t.url = t.scheme + "://" + t.host_header + t.target;
  return t;
}

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(
    const std::optional<std::filesystem::path>& extra_ca_file) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
      return std::unexpected("TLS 1.2 cannot be required");
    }
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec)
      return std::unexpected("the system's certificate store cannot be used: " + ec.message());
    if (extra_ca_file) {
      // Adds to the system's certificates; it does not replace them.
      ctx->load_verify_file(extra_ca_file->string(), ec);
      if (ec) {
        return std::unexpected("the certificate file " + extra_ca_file->string() +
                               " cannot be used: " + ec.message());
      }
    }
    // Only asks for a valid chain. Which host the certificate must name is set for each
    // connection, in prepare_tls.
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("TLS is not available: ") + e.what());
  }
}

// Must run before the handshake, which is when the server name is sent and the certificate is
// checked. An empty code means success.
error_code prepare_tls(SSL* ssl, const Target& target) {
  auto failed = [] {
    return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  };
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  const int min = SSL_get_min_proto_version(ssl);
  // Zero means the lowest version the library supports, so it has to be raised too. A stricter
  // minimum, such as TLS 1.3, is left as it is.
  if (min == 0 || min < TLS1_2_VERSION) {
    if (SSL_set_min_proto_version(ssl, TLS1_2_VERSION) != 1) return failed();
  }
  // An address is matched against the certificate's IP entries and sent without a server name,
  // because that TLS extension carries only DNS names.
  if (target.host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
      return failed();
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1) return failed();
    // Refuses patterns such as "w*.example.com", while "*.example.com" still matches.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, target.host.c_str()) != 1) return failed();
  }
  return {};
}

namespace {

// A name lookup that can be abandoned: on time-out or cancellation the waiter leaves and the
// lookup finishes on its own later (getaddrinfo cannot be interrupted). Each runs on a thread of
// its own, so one that hangs (a slow ".local" name) never holds up the others, as a lookup queued
// behind it on Asio's single resolver thread would be. The thread touches only this record.
struct Lookup {
  // Guards all the fields below, which the lookup thread writes and the waiter reads.
  std::mutex mutex;
  bool done = false;
  int status = 0;  // getaddrinfo's
  int error = 0;   // errno, for EAI_SYSTEM
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

void run_lookup(const std::shared_ptr<Lookup>& lookup, const std::string& host,
                std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Leaves out IPv6 or IPv4 results when this machine has no address of that family.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  const int error = errno;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  // The list is walked only on success, since getaddrinfo does not define it otherwise.
  for (addrinfo* a = status == 0 ? list : nullptr; a; a = a->ai_next) {
    asio::ip::tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  if (list) ::freeaddrinfo(list);
  // Taken only after the slow call, so the waiter's look at `done` is never held up by it. All
  // results appear together under the one lock.
  std::lock_guard lock(lookup->mutex);
  lookup->done = true;
  lookup->status = status;
  lookup->error = error;
  lookup->endpoints = std::move(endpoints);
}

error_code lookup_error(int status, int error) {
  switch (status) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN:
      return asio::error::host_not_found_try_again;
    case EAI_MEMORY:
      return asio::error::no_memory;
    case EAI_SYSTEM:
      // Here getaddrinfo's status only says that errno has the reason.
      return error_code(error, boost::system::system_category());
    default:
      return asio::error::no_recovery;
  }
}

}  // namespace

asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, error_code>> lookup_host(
    asio::any_io_executor executor, std::string host, std::uint16_t port,
    std::optional<TimePoint> deadline) {
  // Shared with the thread, so the record lives on until the lookup ends even if this coroutine
  // has already left.
  auto lookup = std::make_shared<Lookup>();
  try {
    // std::thread copies its arguments, so the detached thread refers to nothing in this frame.
    // Starting it can fail, for example when the system has no threads left.
    std::thread(run_lookup, lookup, host, port).detach();
  } catch (const std::system_error& e) {
    co_return std::unexpected(error_code(e.code().value(), boost::system::system_category()));
  }
  // The waiter looks in now and then instead of being woken: the thread then never reaches into
  // an executor that may be gone by the time a hung lookup ends.
  asio::steady_timer wake(executor);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lock(lookup->mutex);
      // Looked at before the deadline, so a result that is already there is used even if time has
      // just run out.
      if (lookup->done) break;
    }
    const TimePoint now = Clock::now();
    if (deadline && now >= *deadline) co_return std::unexpected(error_code(beast::error::timeout));
    // Never sleeps past the deadline, so the time-out is noticed promptly.
    wake.expires_at(deadline ? std::min(*deadline, now + pause) : now + pause);
    auto [ec] = co_await wake.async_wait(use_tuple);
    if (ec) co_return std::unexpected(error_code(asio::error::operation_aborted));
    // Pauses run 1, 2, 4, 8, 16, 25, 25 ms and so on: a quick answer is picked up almost at once,
    // and a slow one costs few wake-ups.
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
  std::lock_guard lock(lookup->mutex);
  if (lookup->status != 0) co_return std::unexpected(lookup_error(lookup->status, lookup->error));
  if (lookup->endpoints.empty()) co_return std::unexpected(error_code(asio::error::host_not_found));
  co_return std::move(lookup->endpoints);
}

asio::awaitable<error_code> connect_tcp(beast::tcp_stream& stream, const std::string& host,
                                        std::uint16_t port, std::optional<TimePoint> deadline,
                                        std::span<const asio::ip::tcp::endpoint> pinned) {
  // A copy, because the caller's span need not be what is used: a literal address or a lookup can
  // fill the list instead.
  std::vector<asio::ip::tcp::endpoint> endpoints(pinned.begin(), pinned.end());
  error_code addr_ec;
  auto address = asio::ip::make_address(host, addr_ec);
  if (!endpoints.empty()) {
    // Pinned by the caller, who checked where they lead: the name is not looked up again.
  } else if (!addr_ec) {
    endpoints.emplace_back(address, port);
  } else {
    // The lookup's completion runs on the stream's executor, which is also ours.
    auto found = co_await lookup_host(stream.get_executor(), host, port, deadline);
    if (!found) co_return found.error();
    endpoints = std::move(*found);
  }
  // Set after the lookup, which keeps the deadline by itself. It stays on the stream after the
  // connect, so later operations run under it until it is changed.
  expire_at(stream, deadline);
  // Tries the addresses in turn until one accepts; the one deadline covers all the attempts.
  auto [ec, endpoint] = co_await stream.async_connect(endpoints, use_tuple);
  (void)endpoint;
  co_return ec;
}

void expire_at(beast::tcp_stream& stream, std::optional<TimePoint> deadline) {
  if (deadline) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
}

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<TimePoint> after(std::optional<std::chrono::steady_clock::duration> d) {
  if (!d) return std::nullopt;
  const auto now = Clock::now();
  // Compares by subtraction, since now + duration::max() would overflow. Such a long wait becomes
  // the latest time there is.
  if (*d > TimePoint::max() - now) return TimePoint::max();
  return now + *d;
}

ErrorClass classify_error(const error_code& ec) {
  namespace http = beast::http;
  namespace websocket = beast::websocket;
  // Single codes come before whole categories: operation_aborted and bad_descriptor are system
  // errors and stream_truncated belongs to a TLS category, so the broader tests below would
  // swallow them.
  if (ec == beast::error::timeout) return ErrorClass::timeout;
  if (ec == asio::error::operation_aborted) return ErrorClass::cancelled;
  if (ec == asio::error::bad_descriptor) return ErrorClass::bad_descriptor;
  if (ec == asio::error::eof) return ErrorClass::eof;
  if (ec == ssl::error::stream_truncated) return ErrorClass::tls_truncated;
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == ssl::error::get_stream_category())
    return ErrorClass::tls;
  // The category has no accessor of its own here, so it is taken from one of its codes.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    if (ec == http::error::end_of_stream) return ErrorClass::http_end_of_stream;
    if (ec == http::error::partial_message) return ErrorClass::http_partial;
    if (ec == http::error::body_limit) return ErrorClass::http_body_limit;
    if (ec == http::error::header_limit) return ErrorClass::http_header_limit;
    return ErrorClass::http_other;
  }
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category()) {
    if (ec == websocket::error::closed) return ErrorClass::ws_closed;
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
      return ErrorClass::ws_too_big;
    return ErrorClass::ws_other;
  }
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return ErrorClass::system;
  return ErrorClass::other;
}

std::string error_text(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // OpenSSL's reason alone ("certificate verify failed"), without the library name.
    const char* reason = ::ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
    // Null when OpenSSL has no text for the code; the general message is used then.
    if (reason != nullptr) return reason;
  }
  return ec.message();
}

std::error_code to_std(const error_code& ec) {
  return static_cast<std::error_code>(ec);
}

bool is_token(std::string_view s) {
  // A header name needs at least one character, whereas is_field_value accepts an empty value.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok =
        text::is_alnum(static_cast<char>(c)) ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_field_value(std::string_view s) {
  for (unsigned char c : s) {
    // A line break would end the header early and let the rest of the value be read as further
    // headers.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

}  // namespace quorvel::platform::net::detail
