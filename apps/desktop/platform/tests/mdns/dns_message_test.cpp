/*
 * Feeds hand-made DNS packets to the mDNS parser and checks the records, services and errors that
 * come out. Packets are written as hex or built label by label, parsed into flat records, and then
 * joined by resolve_services, which follows a PTR to its SRV and on to the A records of the SRV's
 * host. The filter that keeps records across packets is tested on ready-made records without the
 * parser. Names are compared as text with a trailing dot, so the way labels are escaped decides
 * what matches.
 */
#include "mdns/dns_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::platform::mdns {
namespace {

// The final dot stands for the root label. Names from the parser end the same way, and the service
// type is given to the resolver in this form.
constexpr std::string_view kServiceType = "_vantleconnect._tcp.local.";

// Turns two hex digits into one byte. A leftover single digit is dropped, and std::stoi throws on
// text that is not hex, so a typing error in a packet fails the test.
std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// PTR "_vantleconnect._tcp.local." -> "box.<type>", SRV box -> "vt.local.":8843 (cache-flush
// class), A vt.local. 192.168.0.5; every later name compressed.
constexpr std::string_view kGood =
    "0000840000000001000000020e5f76616e746c65636f6e6e656374045f746370056c6f63616c00000c000100001194"
    "000603626f78c00cc0310021800100000078000b00000000228b027674c020c04900018001000000780004c0a8000"
    "5";
// Differs from kGood only in the PTR's TTL, 0 instead of 0x1194 (4500). The SRV and A records stay
// alive at 120 seconds, so only the PTR can withdraw the service.
constexpr std::string_view kPtrTtlZero =
    "0000840000000001000000020e5f76616e746c65636f6e6e656374045f746370056c6f63616c00000c000100000000"
    "000603626f78c00cc0310021800100000078000b00000000228b027674c020c04900018001000000780004c0a8000"
    "5";
// The additional count in the header drops from 2 to 1 along with the A record; otherwise the
// packet would be truncated instead of lacking an address.
constexpr std::string_view kNoA =
    "0000840000000001000000010e5f76616e746c65636f6e6e656374045f746370056c6f63616c00000c000100001194"
    "000603626f78c00cc0310021800100000078000b00000000228b027674c020";
// Two more A records: 10.0.0.2 and 192.168.0.5 again.
constexpr std::string_view kTwoA =
    "0000840000000001000000040e5f76616e746c65636f6e6e656374045f746370056c6f63616c00000c000100001194"
    "000603626f78c00cc0310021800100000078000b00000000228b027674c020c04900018001000000780004c0a80005"
    "c049000180010000007800040a000002c04900018001000000780004c0a80005";

TEST(MdnsParser, ReadsCompressedAnswerAndResolvesTheService) {
  auto packet = hex(kGood);
  auto msg = parse_dns_message(packet);
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->response);
  // The header announces one answer and two additional records, so the parser must gather both
  // sections into one list.
  ASSERT_EQ(msg->records.size(), 3u);
  EXPECT_EQ(msg->records[0].target, "box._vantleconnect._tcp.local.");
  // On the wire the class is 0x8001. The top bit is the mDNS cache-flush flag, and it must be
  // masked off for the class to read as 1.
  EXPECT_EQ(msg->records[1].klass, 1);
  EXPECT_EQ(msg->records[1].target, "vt.local.");
  EXPECT_EQ(msg->records[1].port, 8843);

  auto services = resolve_services(msg->records, kServiceType);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].host, "vt.local.");
  EXPECT_EQ(services[0].port, 8843);
  ASSERT_EQ(services[0].ipv4.size(), 1u);
  EXPECT_EQ(services[0].ipv4[0], (Ipv4{192, 168, 0, 5}));
}

TEST(MdnsParser, ResolvesAddressesSortedWithoutDuplicatesAndHonoursGoodbyes) {
  struct Case {
    const char* what;
    std::string_view packet;
    std::size_t services;
    std::vector<Ipv4> ipv4;
  };
  const Case cases[] = {
      {"two addresses, one repeated", kTwoA, 1, {Ipv4{10, 0, 0, 2}, Ipv4{192, 168, 0, 5}}},
      {"no A record: the host name alone", kNoA, 1, {}},
      {"PTR with TTL 0 is a goodbye", kPtrTtlZero, 0, {}},
  };
  for (const auto& c : cases) {
    auto packet = hex(c.packet);
    auto msg = parse_dns_message(packet);
    ASSERT_TRUE(msg) << c.what;
    auto services = resolve_services(msg->records, kServiceType);
    ASSERT_EQ(services.size(), c.services) << c.what;
    // With no service there is no element 0 to look at. The size assertion above makes the index
    // valid in the other cases.
    if (c.services == 1) {
      EXPECT_EQ(services[0].ipv4, c.ipv4) << c.what;
      EXPECT_EQ(services[0].host, "vt.local.") << c.what;
    }
  }
}

TEST(MdnsParser, RefusesHostilePackets) {
  struct Case {
    const char* what;
    std::string_view packet;
    DnsParseError error;
  };
  // The first name starts at byte 12, right after the header, so c00c points to itself and c020
  // points ahead to byte 32. The byte 41 has the top bits 01, which is neither a length nor a
  // pointer. In the long chain each of 19 question names points to the one before it, so every
  // jump is legal and only their number is refused.
  const Case cases[] = {
      {"pointer to itself", "000084000000000100000000c00c0001000100000001000400000000",
       DnsParseError::BadPointer},
      {"pointer forwards",
       "000084000000000100000000c020000100010000000100040000000000000000000000000000",
       DnsParseError::BadPointer},
      {"reserved label bits", "0000840000000001000000004161000001000100000001000400000000",
       DnsParseError::BadLabel},
      {"A record of three bytes", "00008400000000010000000001610000010001000000010003000000",
       DnsParseError::BadRecord},
      {"chain of 19 backward jumps",
       "00008400001400000000000001610000000000c00c00000000c01300000000c01900000000c01f00000000c025"
       "00000000c02b00000000c03100000000c03700000000c03d00000000c04300000000c04900000000c04f000000"
       "00c05500000000c05b00000000c06100000000c06700000000c06d00000000c07300000000c07900000000",
       DnsParseError::TooManyJumps},
      {"header only half there", "00008400", DnsParseError::Truncated},
  };
  for (const auto& c : cases) {
    auto packet = hex(c.packet);
    DnsParseError error{};
    EXPECT_FALSE(parse_dns_message(packet, &error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }

  // Five labels of 63 bytes: 321 bytes in wire form.
  std::vector<std::uint8_t> long_name = hex("000084000000000100000000");
  // Each label is at the 63-byte maximum and valid alone. Only the total, 5 * 64 + 1 = 321, breaks
  // the DNS limit of 255 bytes for a name.
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'a');
  }
  for (auto b : hex("000001000100000001000400000000")) long_name.push_back(b);
  DnsParseError error{};
  EXPECT_FALSE(parse_dns_message(long_name, &error));
  EXPECT_EQ(error, DnsParseError::NameTooLong);
}

// Names are compared label by label: a label that holds a dot is not two labels, and bytes that
// are not printable ASCII never reach a name as they came.
TEST(MdnsParser, LabelsWithDotsOrOddBytesStayDistinct) {
  // Writes each label as a length byte and its raw bytes, then the zero root label. Nothing is
  // escaped or split, so a dot in the argument stays inside its label. Labels must be at most 63
  // bytes, or the length byte would be read as something else.
  auto name = [](std::initializer_list<std::string_view> labels) {
    std::vector<std::uint8_t> out;
    for (auto label : labels) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    return out;
  };
  auto record = [](std::vector<std::uint8_t> owner, std::uint16_t type,
                   std::vector<std::uint8_t> data) {
    // Ten fixed bytes follow the owner name: type, class 1 with the cache-flush bit, a TTL of 120
    // and the data length. Type and length use only their low byte, so both must stay below 256.
    for (std::uint8_t b : {0, int(type), 0x80, 1, 0, 0, 0, 120, 0, int(data.size())})
      owner.push_back(b);
    owner.insert(owner.end(), data.begin(), data.end());
    return owner;
  };
  auto packet = [](std::vector<std::vector<std::uint8_t>> records) {
    std::vector<std::uint8_t> out = {
        0, 0, 0x84, 0, 0, 0, 0, static_cast<std::uint8_t>(records.size()), 0, 0, 0, 0};
    for (auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
  };
  const auto box = name({"box", "_vantleconnect", "_tcp", "local"});
  // Priority 0, weight 0 and port 0x228b, which is 8843. The target host name is appended below.
  std::vector<std::uint8_t> srv = {0, 0, 0, 0, 0x22, 0x8b};
  const auto host = name({"vt", "local"});
  srv.insert(srv.end(), host.begin(), host.end());

  // The service type as one label, and a host name "vt.local" as one label.
  auto fake_type = parse_dns_message(packet({
      record(name({"_vantleconnect._tcp", "local"}), 12, box),
      record(box, 33, srv),
      record(name({"vt.local"}), 1, {192, 168, 0, 5}),
  }));
  ASSERT_TRUE(fake_type);
  EXPECT_EQ(fake_type->records[0].name, "_vantleconnect\\._tcp.local.");
  EXPECT_EQ(fake_type->records[2].name, "vt\\.local.");
  // The escaped dot makes this owner name differ from kServiceType, so the PTR is not taken as an
  // answer for the service.
  EXPECT_TRUE(resolve_services(fake_type->records, kServiceType).empty());

  auto real_type = parse_dns_message(packet({
      record(name({"_vantleconnect", "_tcp", "local"}), 12, box),
      record(box, 33, srv),
      record(name({"vt.local"}), 1, {192, 168, 0, 5}),
  }));
  ASSERT_TRUE(real_type);
  auto services = resolve_services(real_type->records, kServiceType);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_TRUE(services[0].ipv4.empty());  // "vt.local" as one label is another host

  // The explicit length 3 is needed because a string_view made from the literal alone would stop
  // at the zero byte.
  auto odd = parse_dns_message(packet({
      record(name({std::string_view("a\0b", 3), "caf\xC3\xA9", "x\\y"}), 1, {10, 0, 0, 1}),
  }));
  ASSERT_TRUE(odd);
  // Unprintable bytes appear as a backslash and three decimal digits, so 0 is \000 and C3 A9 is
  // \195\169. A real backslash is doubled, which keeps it apart from an escape.
  EXPECT_EQ(odd->records[0].name, "a\\000b.caf\\195\\169.x\\\\y.");
}

// A busy network: hundreds of other devices' records heard first must not crowd out the
// Vantle's, which may come in the same packet as noise or later, in any order.
TEST(MdnsParser, OnlyTheServicesRecordsAreKept) {
  auto rec = [](std::string name, DnsType type, std::string target = {}) {
    DnsRecord r;
    r.name = std::move(name);
    r.type = static_cast<std::uint16_t>(type);
    r.klass = 1;
    r.ttl = 120;
    r.target = std::move(target);
    if (type == DnsType::SRV) r.port = 8843;
    if (type == DnsType::A) r.ipv4 = Ipv4{192, 168, 0, 5};
    return r;
  };
  std::vector<DnsRecord> kept;
  // Offers 1800 unrelated records against a limit of 512. If they were stored first and filtered
  // later, the list would already be full when the wanted ones arrive.
  for (int i = 0; i < 600; ++i) {
    const std::string n = "printer" + std::to_string(i);
    keep_service_records(
        kept,
        {rec("_ipp._tcp.local.", DnsType::PTR, n + "._ipp._tcp.local."),
         rec(n + "._ipp._tcp.local.", DnsType::SRV, n + ".local."), rec(n + ".local.", DnsType::A)},
        kServiceType, 512);
  }
  EXPECT_TRUE(kept.empty());
  // The host's address first, then the SRV with other noise, then the PTR that names it.
  keep_service_records(kept, {rec("box._vantleconnect._tcp.local.", DnsType::SRV, "vt.local.")},
                       kServiceType, 512);
  // The A record precedes the SRV in this packet, and the SRV was already heard in the previous
  // one. The filter must neither depend on order nor store the repeat: five records arrive in the
  // two calls and three remain.
  keep_service_records(
      kept,
      {rec("vt.local.", DnsType::A), rec("other.local.", DnsType::A),
       rec("_vantleconnect._tcp.local.", DnsType::PTR, "box._vantleconnect._tcp.local."),
       rec("box._vantleconnect._tcp.local.", DnsType::SRV, "vt.local.")},
      kServiceType, 512);
  auto services = resolve_services(kept, kServiceType);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].host, "vt.local.");
  EXPECT_EQ(services[0].ipv4.size(), 1u);
  EXPECT_EQ(kept.size(), 3u);  // the PTR, one SRV and the host's A
}

TEST(MdnsParser, EveryTruncationOfAGoodPacketFailsCleanly) {
  auto packet = hex(kTwoA);
  // Stops one byte short of the full packet. The header promises five records, so every shorter
  // prefix lacks part of one or of the header itself.
  for (std::size_t n = 0; n < packet.size(); ++n) {
    DnsParseError error{};
    EXPECT_FALSE(parse_dns_message(std::span<const std::uint8_t>(packet.data(), n), &error)) << n;
  }
}

TEST(MdnsParser, QueryAsksForThePtrOfTheServiceType) {
  auto query = build_ptr_query(kServiceType);
  // A query parses with its question skipped and no records.
  auto msg = parse_dns_message(query);
  ASSERT_TRUE(msg);
  EXPECT_FALSE(msg->response);
  EXPECT_TRUE(msg->records.empty());
  // The last four bytes are the question's type, 12 for PTR, and its class, 1 for IN. The class's
  // top bit is clear, so no unicast reply is requested.
  const auto tail = std::vector<std::uint8_t>(query.end() - 4, query.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 12, 0, 1}));
  // The 12-byte header is followed by the name, 15 + 5 + 6 + 1 = 27 bytes with its length bytes
  // and root label, then 4 bytes of type and class.
  EXPECT_EQ(query.size(), 12u + 27u + 4u);
}

}  // namespace
}  // namespace quorvel::platform::mdns
