/*
 * Turns raw DNS packets into records and records into services, and writes the one query a browse
 * needs. Parsing runs through a bounds-checked reader, and the first malformed part rejects the
 * whole packet. Names come out lower case, escaped and with a final dot, so the later steps can
 * match them by plain string comparison. Filtering and resolving both follow the same chain: a PTR
 * record names an instance, the instance's SRV record names a host, and the host's A records give
 * the addresses.
 */
#include "mdns/dns_message.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include <set>

#include <fmt/format.h>

#include "text/ascii.hpp"

namespace quorvel::platform::mdns {

namespace {

// A view of the packet that owns nothing, so the bytes must outlive it. The offsets are absolute
// within the packet, as compression pointers require.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> packet) : p_(packet) {}

  bool u16(std::size_t at, std::uint16_t& out) const {
    // `out` is left untouched when the bytes are not all there.
    if (at + 2 > p_.size()) return false;
    out = static_cast<std::uint16_t>((p_[at] << 8) | p_[at + 1]);
    return true;
  }
  bool u32(std::size_t at, std::uint32_t& out) const {
    if (at + 4 > p_.size()) return false;
    out = (std::uint32_t{p_[at]} << 24) | (std::uint32_t{p_[at + 1]} << 16) |
          (std::uint32_t{p_[at + 2]} << 8) | p_[at + 3];
    return true;
  }

  // A name at `at`; `next` is where the bytes after it begin. Every pointer must go to a place
  // before the run of labels that holds it, so each jump goes strictly backwards.
  std::optional<DnsParseError> name(std::size_t at, std::string& out, std::size_t& next) const {
    out.clear();
    std::size_t pos = at;
    std::size_t segment_start = at;
    // Where reading goes on after the name. Only the first jump sets it: the name takes up the
    // packet up to that pointer, however many jumps follow.
    std::optional<std::size_t> resume;
    std::size_t jumps = 0;
    std::size_t wire = 1;  // the final zero byte
    for (;;) {
      if (pos >= p_.size()) return DnsParseError::Truncated;
      const std::uint8_t len = p_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= p_.size()) return DnsParseError::Truncated;
        // The low 14 bits of the two bytes are an offset from the packet's start: C0 0C gives (0
        // << 8) | 12 = 12, the first byte after the header.
        const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | p_[pos + 1];
        // With a run of labels starting at 40, a pointer to 40 or beyond is refused. Since each
        // jump lowers segment_start, a loop of pointers cannot form.
        if (target >= segment_start) return DnsParseError::BadPointer;
        if (++jumps > kMaxPointerJumps) return DnsParseError::TooManyJumps;
        if (!resume) resume = pos + 2;
        pos = segment_start = target;
        continue;
      }
      // Top bits 01 and 10 are neither a plain length nor a pointer.
      if ((len & 0xC0) != 0) return DnsParseError::BadLabel;
      if (len == 0) {
        next = resume ? *resume : pos + 1;
        // The root name has no labels and would otherwise come out empty, without the final dot
        // that other names have.
        if (out.empty()) out.push_back('.');
        return std::nullopt;
      }
      if (pos + 1 + len > p_.size()) return DnsParseError::Truncated;
      // Counts the length byte too, and counts bytes as they are on the wire, not the escaped
      // text, which can be up to four times as long.
      wire += len + 1u;
      if (wire > kMaxNameBytes) return DnsParseError::NameTooLong;
      // A dot or a backslash inside a label is escaped, and so is any byte that is not
      // printable ASCII ("\DDD"): the dotted text then names exactly one sequence of labels.
      for (std::size_t i = 0; i < len; ++i) {
        const std::uint8_t byte = p_[pos + 1 + i];
        if (byte == '.' || byte == '\\') {
          out += '\\';
          out += static_cast<char>(byte);
        } else if (byte < 0x20 || byte > 0x7E) {
          out += fmt::format("\\{:03}", byte);
        } else {
          out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
        }
      }
      out += '.';
      pos += 1 + len;
    }
  }

  std::size_t size() const { return p_.size(); }
  const std::uint8_t* at(std::size_t i) const { return p_.data() + i; }

 private:
  std::span<const std::uint8_t> p_;
};

// After the name come type, class, TTL and data length, at offsets 0, 2, 4 and 8. `pos` moves only
// on success; on an error `rec` may be partly filled.
std::optional<DnsParseError> read_record(const Reader& r, std::size_t& pos, DnsRecord& rec) {
  std::size_t next = 0;
  if (auto e = r.name(pos, rec.name, next)) return e;
  std::uint16_t klass = 0, rdlen = 0;
  if (!r.u16(next, rec.type) || !r.u16(next + 2, klass) || !r.u32(next + 4, rec.ttl) ||
      !r.u16(next + 8, rdlen))
    return DnsParseError::Truncated;
  // The top bit of the class is mDNS's cache-flush flag: 0x8001 becomes 1.
  rec.klass = klass & 0x7FFF;
  const std::size_t rdata = next + 10;
  const std::size_t rdata_end = rdata + rdlen;
  // This check covers the whole data part, so the copies and the port read below need no further
  // bounds test.
  if (rdata_end > r.size()) return DnsParseError::Truncated;
  switch (rec.type) {
    case static_cast<std::uint16_t>(DnsType::A): {
      if (rdlen != 4) return DnsParseError::BadRecord;
      Ipv4 host;
      std::memcpy(host.data(), r.at(rdata), 4);
      rec.ipv4 = host;
      break;
    }
    case static_cast<std::uint16_t>(DnsType::AAAA): {
      if (rdlen != 16) return DnsParseError::BadRecord;
      Ipv6 host;
      std::memcpy(host.data(), r.at(rdata), 16);
      rec.ipv6 = host;
      break;
    }
    case static_cast<std::uint16_t>(DnsType::PTR): {
      std::size_t end = 0;
      if (auto e = r.name(rdata, rec.target, end)) return e;
      // The name may point back outside the record's data, but its own bytes must end within it.
      if (end > rdata_end) return DnsParseError::BadRecord;
      break;
    }
    case static_cast<std::uint16_t>(DnsType::SRV): {
      // Priority, weight and port take six bytes, and even the shortest name takes one more.
      if (rdlen < 7) return DnsParseError::BadRecord;
      r.u16(rdata + 4, rec.port);
      std::size_t end = 0;
      if (auto e = r.name(rdata + 6, rec.target, end)) return e;
      if (end > rdata_end) return DnsParseError::BadRecord;
      break;
    }
    default:
      break;
  }
  // Steps by the stated length rather than by what was decoded, so records of types not read here
  // are skipped correctly.
  pos = rdata_end;
  return std::nullopt;
}

// Writes each label after its length: "_http._tcp.local." becomes 5 "_http", 4 "_tcp", 5 "local",
// 0. Empty labels are left out because a zero length would end the name early, so the final dot
// makes no difference.
void append_name(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    if (!label.empty()) {
      // Six bits are all a length has; a larger value would set the top bits that mark a pointer.
      out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(label.size(), 63)));
      out.insert(out.end(), label.begin(), label.begin() + std::min<std::size_t>(label.size(), 63));
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

// Lower case with a final ".", as the reader writes names.
std::string canonical_name(std::string_view text) {
  std::string out = text::ascii_lower(text);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

}  // namespace

std::optional<DnsMessage> parse_dns_message(std::span<const std::uint8_t> packet,
                                            DnsParseError* error) {
  auto fail = [error](DnsParseError e) -> std::optional<DnsMessage> {
    if (error) *error = e;
    return std::nullopt;
  };
  Reader r(packet);
  DnsMessage msg;
  std::uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(0, msg.id) || !r.u16(2, msg.flags) || !r.u16(4, qd) || !r.u16(6, an) ||
      !r.u16(8, ns) || !r.u16(10, ar))
    return fail(DnsParseError::Truncated);
  msg.response = (msg.flags & 0x8000) != 0;
  std::size_t pos = 12;
  // A question has no length field, so its name must be decoded to find where it ends; type and
  // class take the four bytes after it.
  for (std::uint16_t i = 0; i < qd; ++i) {
    std::string name;
    std::size_t next = 0;
    if (auto e = r.name(pos, name, next)) return fail(*e);
    if (next + 4 > r.size()) return fail(DnsParseError::Truncated);
    pos = next + 4;
  }
  // Three 16-bit counts can add up to 196605, so the sum and the index below need a wider type.
  const std::size_t total = std::size_t{an} + ns + ar;
  for (std::size_t i = 0; i < total; ++i) {
    DnsRecord rec;
    if (auto e = read_record(r, pos, rec)) return fail(*e);
    msg.records.push_back(std::move(rec));
  }
  return msg;
}

std::vector<std::uint8_t> build_ptr_query(std::string_view service_type) {
  std::vector<std::uint8_t> out(12, 0);
  // Low byte of the question count at offsets 4 and 5; the id, the flags and the other counts stay
  // zero.
  out[5] = 1;  // one question
  append_name(out, service_type);
  out.insert(out.end(), {0, 12, 0, 1});  // PTR, IN
  return out;
}

std::vector<MdnsService> resolve_services(const std::vector<DnsRecord>& records,
                                          std::string_view service_type) {
  const std::string wanted = canonical_name(service_type);
  std::vector<MdnsService> out;
  std::set<std::string> instances;
  for (const auto& ptr : records) {
    // The insert comes last in the chain, so only a live PTR of the wanted type marks its instance
    // as seen, and a repeated one is passed over.
    if (ptr.type != static_cast<std::uint16_t>(DnsType::PTR) || ptr.ttl == 0 ||
        ptr.name != wanted || !instances.insert(ptr.target).second)
      continue;
    const DnsRecord* srv = nullptr;
    // Has no early exit, so the last live SRV in the list wins. With records appended as they
    // arrive, that is the newest.
    for (const auto& rec : records) {
      if (rec.type == static_cast<std::uint16_t>(DnsType::SRV) && rec.ttl != 0 &&
          rec.name == ptr.target)
        srv = &rec;
    }
    // A host without A records still makes a service, with no addresses; an instance without an
    // SRV makes none.
    if (!srv) continue;
    MdnsService service{ptr.target, srv->target, srv->port, {}};
    for (const auto& rec : records) {
      if (rec.type == static_cast<std::uint16_t>(DnsType::A) && rec.ttl != 0 && rec.ipv4 &&
          rec.name == srv->target)
        service.ipv4.push_back(*rec.ipv4);
    }
    // std::unique removes only neighbours that are equal, so the sort must come first.
    std::sort(service.ipv4.begin(), service.ipv4.end());
    service.ipv4.erase(std::unique(service.ipv4.begin(), service.ipv4.end()), service.ipv4.end());
    out.push_back(std::move(service));
  }
  return out;
}

void keep_service_records(std::vector<DnsRecord>& kept, std::vector<DnsRecord> incoming,
                          std::string_view service_type, std::size_t limit) {
  const std::string wanted = text::ascii_lower(service_type);
  auto is = [](const DnsRecord& r, DnsType t) { return r.type == static_cast<std::uint16_t>(t); };
  std::set<std::string> instances, hosts;
  auto learn = [&](const DnsRecord& r) {
    if (is(r, DnsType::PTR) && r.name == wanted) instances.insert(r.target);
  };
  auto learn_host = [&](const DnsRecord& r) {
    if (is(r, DnsType::SRV) && instances.contains(r.name)) hosts.insert(r.target);
  };
  // All PTR records are read before any SRV record, and all SRV records before the filter runs,
  // because a packet may list an address ahead of the records that make it relevant. Looking
  // through `kept` as well lets an SRV arrive in a later packet than its PTR.
  for (const auto* list : {&kept, &incoming})
    for (const auto& r : *list) learn(r);
  for (const auto* list : {&kept, &incoming})
    for (const auto& r : *list) learn_host(r);
  for (auto& r : incoming) {
    if (kept.size() >= limit) break;
    const bool wanted_record =
        (is(r, DnsType::PTR) && r.name == wanted) ||
        ((is(r, DnsType::SRV) || is(r, DnsType::TXT)) && instances.contains(r.name)) ||
        ((is(r, DnsType::A) || is(r, DnsType::AAAA)) && hosts.contains(r.name));
    // Moving is fine here because the sets hold their own copies of the names.
    if (wanted_record) kept.push_back(std::move(r));
  }
}

}  // namespace quorvel::platform::mdns
