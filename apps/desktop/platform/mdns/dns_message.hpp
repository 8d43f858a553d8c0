// A bounds-checked reader of DNS packets, the PTR query of a service browse, and the services
// that a set of records resolves. Knows no particular service.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform::mdns {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

inline constexpr std::uint16_t kMdnsPort = 5353;

// Limits of the reader: a name of at most 255 bytes in wire form, labels of at most 63, and at
// most this many compression jumps per name.
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxPointerJumps = 16;

enum class DnsType : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33 };

struct DnsRecord {
  std::string name;  // dotted, lower case, with a final "."
  std::uint16_t type = 0;
  std::uint16_t klass = 0;  // without the cache-flush bit
  std::uint32_t ttl = 0;
  // PTR: the target name. SRV: the target host name, with port/priority/weight below.
  std::string target;
  std::uint16_t port = 0;
  std::optional<Ipv4> ipv4;  // A
  std::optional<Ipv6> ipv6;  // AAAA
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  bool response = false;
  std::vector<DnsRecord> records;  // answers, authorities and additionals, in that order
};

enum class DnsParseError { Truncated, BadLabel, NameTooLong, BadPointer, TooManyJumps, BadRecord };

// Reads one packet. Compression pointers must point strictly backwards (before the label that
// holds them), at most kMaxPointerJumps per name. Questions are skipped.
std::optional<DnsMessage> parse_dns_message(std::span<const std::uint8_t> packet,
                                            DnsParseError* error = nullptr);

// A PTR query for `service_type` (with a final "."), asking for a multicast answer.
std::vector<std::uint8_t> build_ptr_query(std::string_view service_type);

// A resolved service: its instance, host name, port and IPv4 addresses.
struct MdnsService {
  std::string instance;
  std::string host;  // dotted, with a final "."
  std::uint16_t port = 0;
  std::vector<Ipv4> ipv4;  // ascending, without duplicates
};

// The services of `service_type` that a set of records resolves: a PTR to an instance with an
// SRV (and TXT ignored), the host's A records attached. Records with TTL 0 (goodbyes) are left
// out.
std::vector<MdnsService> resolve_services(const std::vector<DnsRecord>& records,
                                          std::string_view service_type);

// Adds to `kept` the records of `incoming` that answer `service_type`: its PTR records, the SRV
// and TXT records of the instances they name, and the A and AAAA records of those instances'
// hosts (names as `kept` and `incoming` together tell them). Everything else heard on a busy
// network is dropped, so it cannot crowd out the Vantles' records; `kept` never grows past
// `limit`.
void keep_service_records(std::vector<DnsRecord>& kept, std::vector<DnsRecord> incoming,
                          std::string_view service_type, std::size_t limit);

}  // namespace quorvel::platform::mdns
