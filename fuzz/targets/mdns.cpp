// The mDNS message reader and the service resolution on what it reads.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mdns/dns_message.hpp"

using namespace quorvel::platform::mdns;

namespace {

// A name as the reader gives it: dotted, lower case, with its final dot, only printable ASCII.
void check_name(const std::string& name) {
  FUZZ_CHECK(!name.empty() && name.back() == '.');
  // The factor 4 allows for escaping: one byte of a name can take four characters, as in \032.
  FUZZ_CHECK(name.size() <= 4 * kMaxNameBytes);
  FUZZ_CHECK(std::none_of(name.begin(), name.end(),
                          [](char c) { return (c >= 'A' && c <= 'Z') || c < 0x20 || c > 0x7E; }));
}

// The wire form of a name as the reader writes it ("\\." and "\\DDD" escapes); the labels back.
std::vector<std::uint8_t> wire_name(const std::string& name) {
  std::vector<std::uint8_t> out;
  // The root name has no labels, so it is the zero byte alone; in the loop its dot would fail the
  // check for an empty label.
  if (name == ".") return {0};
  std::string label;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      FUZZ_CHECK(i + 1 < name.size());
      // A digit after the backslash starts a three-digit decimal byte: \032 adds the byte 32, and
      // i += 3 with the loop's own step passes all four characters.
      if (name[i + 1] >= '0' && name[i + 1] <= '9') {
        FUZZ_CHECK(i + 3 < name.size());
        label += static_cast<char>(std::stoi(name.substr(i + 1, 3)));
        i += 3;
      } else {
        // An escaped character joins the label as it is, so an escaped dot does not end the label.
        label += name[++i];
      }
    } else if (c == '.') {
      // 63 is the DNS limit for a label; the two top bits of the length byte must stay clear,
      // since both set mark a compression pointer.
      FUZZ_CHECK(!label.empty() && label.size() <= 63);
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      label.clear();
    } else {
      label += c;
    }
  }
  // Text left over here would mean that the name lacked its final dot.
  FUZZ_CHECK(label.empty());
  out.push_back(0);
  return out;
}

// Writes the high byte first, as DNS requires: 0x1234 becomes 12 34.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// One record written back to the wire reads as the same record.
void check_read_back(const DnsRecord& record) {
  using T = DnsType;
  // Stays empty for a record that has no address and is neither PTR nor SRV.
  std::vector<std::uint8_t> data;
  if (record.ipv4) data.assign(record.ipv4->begin(), record.ipv4->end());
  if (record.ipv6) data.assign(record.ipv6->begin(), record.ipv6->end());
  if (record.type == static_cast<std::uint16_t>(T::PTR)) data = wire_name(record.target);
  if (record.type == static_cast<std::uint16_t>(T::SRV)) {
    // Priority and weight go out as zeros, ahead of the port; the comparisons below do not cover
    // them.
    data = {0, 0, 0, 0};
    put16(data, record.port);
    auto target = wire_name(record.target);
    data.insert(data.end(), target.begin(), target.end());
  }
  // The twelve header bytes: id 0, flags 0x8400 (an authoritative response), then the four counts,
  // of which only the answer count is 1.
  std::vector<std::uint8_t> packet = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  auto owner = wire_name(record.name);
  packet.insert(packet.end(), owner.begin(), owner.end());
  put16(packet, record.type);
  put16(packet, record.klass);
  // The 32-bit TTL goes out as two halves, high one first: 120 is written as 0 and then 120.
  put16(packet, static_cast<std::uint16_t>(record.ttl >> 16));
  put16(packet, static_cast<std::uint16_t>(record.ttl));
  put16(packet, static_cast<std::uint16_t>(data.size()));
  packet.insert(packet.end(), data.begin(), data.end());
  auto again = parse_dns_message(packet);
  FUZZ_CHECK(again && again->records.size() == 1);
  const DnsRecord& r = again->records[0];
  FUZZ_CHECK(r.name == record.name && r.type == record.type && r.klass == record.klass);
  FUZZ_CHECK(r.ttl == record.ttl && r.target == record.target && r.port == record.port);
  FUZZ_CHECK(r.ipv4 == record.ipv4 && r.ipv6 == record.ipv6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DnsParseError error{};
  auto message = parse_dns_message(std::span<const std::uint8_t>(data, size), &error);
  if (!message) return 0;
  for (const DnsRecord& record : message->records) {
    check_name(record.name);
    // In mDNS the top bit of the class is the cache-flush flag, not part of the class, so klass
    // must come without it.
    FUZZ_CHECK(record.klass <= 0x7FFF);
    FUZZ_CHECK(record.ipv4.has_value() == (record.type == static_cast<std::uint16_t>(DnsType::A)));
    FUZZ_CHECK(record.ipv6.has_value() ==
               (record.type == static_cast<std::uint16_t>(DnsType::AAAA)));
    if (record.type == static_cast<std::uint16_t>(DnsType::PTR) ||
        record.type == static_cast<std::uint16_t>(DnsType::SRV))
      check_name(record.target);
    // Runs after the name checks, since wire_name relies on the final dot they establish.
    check_read_back(record);
  }
  for (const MdnsService& service :
       resolve_services(message->records, "_vantleconnect._tcp.local.")) {
    check_name(service.instance);
    check_name(service.host);
    FUZZ_CHECK(std::is_sorted(service.ipv4.begin(), service.ipv4.end()));
    // adjacent_find sees only neighbouring duplicates, so this proves the addresses distinct only
    // together with the sort check before it.
    FUZZ_CHECK(std::adjacent_find(service.ipv4.begin(), service.ipv4.end()) == service.ipv4.end());
  }
  return 0;
}
