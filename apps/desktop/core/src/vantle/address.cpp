/*
 * Turns typed text into a host and port, writes such an address back as text, and decides whether
 * it lies on an accepted network. The parser strips white space, scheme and path, then chooses the
 * host form from brackets and the number of colons, and leaves the port to one common last step.
 * The network tests work on the parsed octets or name, not on the text, so different spellings of
 * one address get the same verdict. Names are judged by spelling alone; nothing here looks them
 * up.
 */
#include "vantle/address.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>
#include <algorithm>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace quorvel::vantle {
namespace {

using platform::text::is_digit;

// RFC 4291 text forms, the embedded IPv4 tail included; no zone index.
std::optional<Ipv6Host> parse_ipv6(std::string_view text) {
  // 45 characters is the longest text form, reached with an embedded IPv4 tail.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // Besides a zone's "%", this refuses a NUL byte inside the text, at which inet_pton would stop
  // and accept just the part before it.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return platform::text::is_hex_digit(c) || c == ':' || c == '.';
  });
  if (!plain) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  Ipv6Host host;
  if (inet_pton(AF_INET6, copy.c_str(), host.octets.data()) != 1) return std::nullopt;
  return host;
}

// Four decimal numbers 0 to 255, none with a leading zero.
std::optional<Ipv4Host> parse_ipv4(std::string_view text) {
  Ipv4Host host;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    // Reading stops after four digits: enough to see that a number is too long, and the value
    // computed below stays at 999 or less.
    const std::size_t begin = at;
    while (at < text.size() && is_digit(text[at]) && at - begin < 4) ++at;
    const std::size_t len = at - begin;
    if (len == 0 || len > 3) return std::nullopt;
    // "010" is refused because some readers take it as octal 8 and others as 10; a single "0"
    // passes.
    if (len > 1 && text[begin] == '0') return std::nullopt;
    int value = 0;
    for (std::size_t i = begin; i < at; ++i) value = value * 10 + (text[i] - '0');
    if (value > 255) return std::nullopt;
    host.octets[part] = static_cast<std::uint8_t>(value);
  }
  // Refuses anything after the fourth number, as in "192.168.0.1.5".
  if (at != text.size()) return std::nullopt;
  return host;
}

std::optional<NameHost> parse_name(std::string_view text) {
  // One closing dot is dropped, so "box.local." becomes "box.local". A second one leaves an empty
  // label, which is refused below.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string name = platform::text::ascii_lower(text);
  if (name == "localhost") return NameHost{std::move(name)};
  std::size_t labels = 0;
  std::string_view last;
  // The views rest, label and last point into name, so name must not be moved or changed until the
  // last comparison is done.
  std::string_view rest = name;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // Catches empty text, a leading dot and two dots in a row.
    if (label.empty()) return std::nullopt;
    const bool allowed = std::all_of(label.begin(), label.end(), [](char c) {
      return platform::text::is_lower(c) || is_digit(c) || c == '-';
    });
    if (!allowed) return std::nullopt;
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels < 2 || last != "local") return std::nullopt;
  return NameHost{std::move(name)};
}

std::expected<std::uint16_t, AddressProblem> parse_port(std::string_view text) {
  // Five digits at most keep the value at 99999 or less, so the sum cannot overflow. Leading zeros
  // are accepted: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::unexpected(AddressProblem::BadPort);
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected(AddressProblem::BadPort);
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 65535) return std::unexpected(AddressProblem::BadPort);
  return static_cast<std::uint16_t>(value);
}

// Absent and empty port text differ: "box.local" gets the default port, while "box.local:" passes
// an empty text and gives BadPort.
std::expected<VantleAddress, AddressProblem> with_port(
    std::variant<Ipv4Host, Ipv6Host, NameHost> host, std::optional<std::string_view> port_text) {
  std::uint16_t port = kDefaultVantlePort;
  if (port_text) {
    auto parsed = parse_port(*port_text);
    if (!parsed) return std::unexpected(parsed.error());
    port = *parsed;
  }
  return VantleAddress{std::move(host), port};
}

// RFC 5952: lower-case hex without leading zeros, the longest run (first on a tie) of two or
// more zero groups shortened to "::", and the IPv4-mapped range in its mixed form.
std::string fmt_ipv6(const Ipv6Host& host) {
  const auto& o = host.octets;
  std::array<unsigned, 8> groups{};
  // Octets are in network order, so 0xfe and 0x80 form the group 0xfe80.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{o[2 * i]} << 8) | o[2 * i + 1];
  const bool mapped =
      std::all_of(groups.begin(), groups.begin() + 5, [](unsigned g) { return g == 0; }) &&
      groups[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", o[12], o[13], o[14], o[15]);

  std::size_t best_at = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first run when two are equally long.
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0". Index 8 is past the last group, so the loop below then
  // finds no run to shorten.
  if (best_len < 2) best_at = 8;

  std::string out;
  for (std::size_t i = 0; i < 8;) {
    if (i == best_at) {
      out += "::";
      i += best_len;
      continue;
    }
    // No colon is added at the start or after "::", which brings its own. Groups fe80, six zeros
    // and 1 give "fe80", "fe80::" and then "fe80::1"; eight zero groups give "::".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
    ++i;
  }
  return out;
}

bool is_local_network(const VantleAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Host>(&address.host)) {
    const auto& o = v4->octets;
    // The mask keeps 172.16 to 172.31: 31 & 0xF0 is 16, but 32 & 0xF0 is 32.
    return o[0] == 10 || (o[0] == 172 && (o[1] & 0xF0) == 16) || (o[0] == 192 && o[1] == 168) ||
           (o[0] == 169 && o[1] == 254);
  }
  if (const auto* v6 = std::get_if<Ipv6Host>(&address.host)) {
    const auto& o = v6->octets;
    // The masks cover fc00::/7 (unique local) and fe80::/10 (link-local). An IPv4-mapped host
    // begins with zero octets and so matches neither.
    return (o[0] & 0xFE) == 0xFC || (o[0] == 0xFE && (o[1] & 0xC0) == 0x80);
  }
  // Relies on the parser's rule that a name is either "localhost" or ends in ".local"; a NameHost
  // filled in another way would pass as local.
  return std::get<NameHost>(address.host).name != "localhost";
}

bool is_loopback(const VantleAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Host>(&address.host)) return v4->octets[0] == 127;
  if (const auto* v6 = std::get_if<Ipv6Host>(&address.host)) {
    // The octets start as zeros, so setting the last one gives ::1.
    Ipv6Host one;
    one.octets[15] = 1;
    return *v6 == one;
  }
  return std::get<NameHost>(address.host).name == "localhost";
}

}  // namespace

std::string_view address_problem_text(AddressProblem problem) {
  switch (problem) {
    case AddressProblem::Empty:
      return "Enter the Vantle's address.";
    case AddressProblem::NotHttp:
      return "A Vantle's address is plain http \u2014 there is no https on it.";
    case AddressProblem::BadPort:
      return "That port is not a port.";
    case AddressProblem::BadHost:
      // Shares the sentence after the switch, which also answers for a value outside the enum.
      break;
  }
  return "A Vantle answers only to an IP address or a name ending .local, such as 192.168.0.189.";
}

std::expected<VantleAddress, AddressProblem> parse_vantle_address(std::string_view text) {
  text = platform::text::trim_space(text);
  if (text.empty()) return std::unexpected(AddressProblem::Empty);

  if (const std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, scheme_end);
    if (!platform::text::ascii_iequals(scheme, "http"))
      return std::unexpected(AddressProblem::NotHttp);
    text.remove_prefix(scheme_end + 3);
  }

  const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return std::unexpected(AddressProblem::BadHost);

  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(AddressProblem::BadHost);
    // For "[fe80::1]:80" close is 8, so seven characters from index 1 are taken. "[]" gives an
    // empty text, which parse_ipv6 refuses.
    auto v6 = parse_ipv6(authority.substr(1, close - 1));
    if (!v6) return std::unexpected(AddressProblem::BadHost);
    const std::string_view after = authority.substr(close + 1);
    if (after.empty()) return with_port(*v6, std::nullopt);
    if (after.front() != ':') return std::unexpected(AddressProblem::BadHost);
    return with_port(*v6, after.substr(1));
  }

  if (std::count(authority.begin(), authority.end(), ':') >= 2) {
    // A bare IPv6 address cannot carry a port: every colon belongs to the address.
    auto v6 = parse_ipv6(authority);
    if (!v6) return std::unexpected(AddressProblem::BadHost);
    return with_port(*v6, std::nullopt);
  }

  // At most one colon is left here. Without one, substr takes the whole authority and port_text
  // stays empty.
  const std::size_t colon = authority.find(':');
  const std::string_view host_text = authority.substr(0, colon);
  std::optional<std::string_view> port_text;
  if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);

  // The host is judged before the port, so "example:99999" is a BadHost, while "box.local:99999"
  // is a BadPort.
  if (auto v4 = parse_ipv4(host_text)) return with_port(*v4, port_text);
  if (auto name = parse_name(host_text)) return with_port(std::move(*name), port_text);
  return std::unexpected(AddressProblem::BadHost);
}

std::string fmt_host_port(const VantleAddress& address) {
  if (const auto* v4 = std::get_if<Ipv4Host>(&address.host)) {
    const auto& o = v4->octets;
    return fmt::format("{}.{}.{}.{}:{}", o[0], o[1], o[2], o[3], address.port);
  }
  // The brackets keep the address's own colons apart from the one before the port.
  if (const auto* v6 = std::get_if<Ipv6Host>(&address.host))
    return fmt::format("[{}]:{}", fmt_ipv6(*v6), address.port);
  return fmt::format("{}:{}", std::get<NameHost>(address.host).name, address.port);
}

std::expected<VantleAddress, core::CoreError> check_vantle_address(bool allow_loopback,
                                                                   std::string_view text) {
  auto parsed = parse_vantle_address(text);
  if (!parsed)
    return std::unexpected(
        core::coded_error("invalid_args", std::string(address_problem_text(parsed.error()))));
  if (is_local_network(*parsed) || (allow_loopback && is_loopback(*parsed))) return *parsed;
  return std::unexpected(core::coded_error(
      "invalid_args",
      "A Vantle is on your own network: enter an address like 192.168.0.189, or a name ending "
      ".local."));
}

}  // namespace quorvel::vantle
