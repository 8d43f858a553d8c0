// The mDNS message reader and the service resolution on what it reads.
#include <algorithm>
#include <span>

#include "fuzz_support.hpp"
#include "vantle/mdns.hpp"

using namespace quorvel::vantle;

namespace {

// A name as the reader gives it: dotted, lower case, with its final dot, within the wire limit.
void check_name(const std::string& name) {
  FUZZ_CHECK(!name.empty() && name.back() == '.');
  FUZZ_CHECK(name.size() <= kMaxNameBytes);
  FUZZ_CHECK(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DnsParseError error{};
  auto message = parse_dns_message(std::span<const std::uint8_t>(data, size), &error);
  if (!message) return 0;
  for (const DnsRecord& record : message->records) {
    check_name(record.name);
    FUZZ_CHECK(record.klass <= 0x7FFF);
    FUZZ_CHECK(record.ipv4.has_value() == (record.type == static_cast<std::uint16_t>(DnsType::A)));
    FUZZ_CHECK(record.ipv6.has_value() ==
               (record.type == static_cast<std::uint16_t>(DnsType::AAAA)));
    if (record.type == static_cast<std::uint16_t>(DnsType::PTR) ||
        record.type == static_cast<std::uint16_t>(DnsType::SRV))
      check_name(record.target);
  }
  for (const MdnsService& service : resolve_services(message->records, kVantleServiceType)) {
    check_name(service.instance);
    check_name(service.host);
    auto less = [](const Ipv4Host& a, const Ipv4Host& b) { return a.octets < b.octets; };
    FUZZ_CHECK(std::is_sorted(service.ipv4.begin(), service.ipv4.end(), less));
    FUZZ_CHECK(std::adjacent_find(service.ipv4.begin(), service.ipv4.end()) == service.ipv4.end());
  }
  return 0;
}
