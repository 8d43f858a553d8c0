// The environment's proxy settings: which proxy a request goes through, if any.
#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/detail.hpp"
#include "net/http_client.hpp"
#include "text/ascii.hpp"

namespace quorvel::platform::net {

namespace {

std::string_view trim(std::string_view s) {
  return text::trim_ascii(s, text::kBlanks);
}

// Tries `a` before `b` and returns the first value trimmed. A variable that is set but blank
// counts as unset, so the next name still gets its turn.
std::optional<std::string> first_set(const EnvGetter& getenv, const char* a, const char* b) {
  for (const char* name : {a, b}) {
    auto value = getenv(name);
    if (value && !trim(*value).empty()) return std::string(trim(*value));
  }
  return std::nullopt;
}

std::string base64(std::string_view in) {
  // Base64 gives 4 characters for each 3 bytes, rounded up, and EVP_EncodeBlock adds a NUL that
  // needs the extra byte. Five bytes of input make a buffer of 4 * 2 + 1 = 9, of which the resize
  // below keeps 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An address with an optional prefix length ("10.0.0.0/8"), or nothing when `text` is no
// IP address.
struct Block {
  boost::asio::ip::address address;
  unsigned prefix = 0;
};

std::optional<Block> parse_block(std::string_view text) {
  std::string_view addr = text;
  std::optional<unsigned> prefix;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    unsigned value = 0;
    auto digits = text.substr(slash + 1);
    // Three digits at most keep `value` under 1000, so the sum cannot overflow before the range
    // check below.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    prefix = value;
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(addr), ec);
  if (ec) return std::nullopt;
  const unsigned bits = address.is_v4() ? 32 : 128;
  if (prefix && *prefix > bits) return std::nullopt;
  // An address without a prefix gets the full length, 32 or 128 bits, and so matches only itself.
  return Block{address, prefix.value_or(bits)};
}

bool in_block(const Block& block, const boost::asio::ip::address& address) {
  if (block.address.is_v4() != address.is_v4()) return false;
  auto bytes = [](const boost::asio::ip::address& a) {
    std::vector<unsigned char> out;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  const auto x = bytes(block.address), y = bytes(address);
  unsigned left = block.prefix;
  for (std::size_t i = 0; i < x.size() && left > 0; ++i) {
    const unsigned take = std::min(left, 8u);
    const unsigned char mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((x[i] & mask) != (y[i] & mask)) return false;
    left -= take;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]", a bare IPv6 address or a CIDR block into host
// and optional port.
std::pair<std::string_view, std::optional<std::uint16_t>> split_entry(std::string_view entry) {
  auto port_of = [](std::string_view digits) -> std::optional<std::uint16_t> {
    // Five digits give at most 99999, which fits `value`; the check after the loop then refuses
    // what is over 65535.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  };
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return {entry, std::nullopt};
    auto host = entry.substr(1, close - 1);
    auto rest = entry.substr(close + 1);
    if (rest.starts_with(':')) return {host, port_of(rest.substr(1))};
    return {host, std::nullopt};
  }
  auto colon = entry.find(':');
  // Exactly one colon can mean host:port. Two or more mean a bare IPv6 address such as "fe80::1",
  // whose last group must not be taken for a port.
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    if (auto port = port_of(entry.substr(colon + 1))) return {entry.substr(0, colon), port};
  }
  return {entry, std::nullopt};
}

}  // namespace

// Walks the comma-separated list and stops at the first entry that covers the host. An entry with
// a port counts for that port only; one without a port counts for all of them.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  const std::string lower_host = text::ascii_lower(host);
  boost::system::error_code ec;
  const auto host_address = boost::asio::ip::make_address(lower_host, ec);
  const bool host_is_ip = !ec;
  std::size_t start = 0;
  // `start` ends up one past the size after the last entry, which stops the loop. An empty list
  // gives one empty entry, which is skipped.
  while (start <= no_proxy.size()) {
    auto comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    auto entry = trim(no_proxy.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    auto [name, entry_port] = split_entry(entry);
    if (entry_port && *entry_port != port) continue;
    if (auto block = parse_block(name)) {
      if (host_is_ip && in_block(*block, host_address)) return true;
      // An address entry is settled by its bits alone and is not tried as a domain suffix.
      continue;
    }
    std::string domain = text::ascii_lower(name);
    // "*.example.com" first becomes ".example.com" and then "example.com", so all three spellings
    // match both the domain itself and its subdomains.
    if (domain.starts_with("*.")) domain.erase(0, 1);
    if (domain.starts_with('.')) domain.erase(0, 1);
    if (domain.empty()) continue;
    if (lower_host == domain) return true;
    // The character before the suffix must be a dot: "api.example.com" matches "example.com", but
    // "notexample.com" does not. The size test keeps the index from wrapping below zero.
    if (lower_host.size() > domain.size() && lower_host.ends_with(domain) &&
        lower_host[lower_host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// An empty optional means a direct connection; an error means a proxy is set but cannot be used.
// The error texts leave out the value itself, which may hold a password.
std::expected<std::optional<ProxyTarget>, std::string> proxy_from_env(std::string_view scheme,
                                                                      std::string_view host,
                                                                      std::uint16_t port,
                                                                      const EnvGetter& getenv) {
  std::optional<std::string> value;
  if (scheme == "https" || scheme == "wss") {
    value = first_set(getenv, "https_proxy", "HTTPS_PROXY");
  } else {
    value = first_set(getenv, "http_proxy", "HTTP_PROXY");
  }
  if (!value) return std::nullopt;
  // The exceptions are looked at before the proxy value is parsed, so a malformed proxy setting
  // causes no error for a host that bypasses it.
  if (auto no_proxy = first_set(getenv, "no_proxy", "NO_PROXY")) {
    if (no_proxy_matches(*no_proxy, host, port)) return std::nullopt;
  }
  std::string text = *value;
  // A bare "proxy.local:3128" would otherwise be read as a URL with the scheme "proxy.local".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected("the proxy setting is not a valid address");
  const auto& u = *parsed;
  if (text::ascii_lower(u.scheme()) != "http") {
    return std::unexpected("the proxy setting's scheme is not supported (only http:// proxies)");
  }
  if (u.host_type() == boost::urls::host_type::none ||
      u.host_type() == boost::urls::host_type::ipvfuture || u.host_address().empty()) {
    return std::unexpected("the proxy setting has no host");
  }
  ProxyTarget proxy;
  proxy.host = text::ascii_lower(u.host_address());
  proxy.port = 80;
  if (u.has_port() && !u.port().empty()) {
    // With the colon in front, split_entry sees an empty host and applies its port check. `name`
    // would view a temporary string that is already gone, so only the port, held by value, may be
    // used.
    auto [name, parsed_port] = split_entry(":" + std::string(u.port()));
    (void)name;
    if (!parsed_port || *parsed_port == 0)
      return std::unexpected("the proxy setting's port is not valid");
    proxy.port = *parsed_port;
  }
  if (u.has_userinfo()) {
    // user() and password() return the percent-decoded text, so "p%40ss" is sent as "p@ss". The
    // colon is added even when there is no password, as Basic authorization needs it.
    std::string credentials = u.user();
    credentials += ':';
    credentials += u.password();
    proxy.authorization = "Basic " + base64(credentials);
  }
  return proxy;
}

}  // namespace quorvel::platform::net
