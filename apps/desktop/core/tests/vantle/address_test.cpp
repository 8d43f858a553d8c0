/*
 * Pins the rules for turning typed text into a Vantle's address, in two layers.
 * parse_vantle_address reads the text into a host and a port or gives an AddressProblem, and
 * fmt_host_port writes an address back in one settled form. check_vantle_address adds the rule
 * that the host must be on the local network, and turns both kinds of refusal into a core error
 * with the code invalid_args. The larger tests are tables whose rows are traced by their input,
 * and no state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "vantle/address.hpp"

namespace quorvel::vantle {
namespace {

// Compared as part of a whole core error, so a change of a single character in the sentence shows
// up as a failure.
constexpr const char* kLocalOnly =
    "A Vantle is on your own network: enter an address like 192.168.0.189, or a name ending "
    ".local.";

// Either the text form of the parsed address, or the problem.
struct ParseCase {
  std::string input;
  std::string text_form;  // empty when a problem is expected
  // Read only when text_form is empty; rows that expect success leave it at the default.
  AddressProblem problem = AddressProblem::Empty;
};

// Gives failed assertions something readable to print: the address if there is one, otherwise the
// number of the enum value.
std::string describe(const std::expected<VantleAddress, AddressProblem>& result) {
  if (result) return fmt_host_port(*result);
  return "problem " + std::to_string(static_cast<int>(result.error()));
}

// A missing port becomes 8843. A port may carry leading zeros but has at most five digits, so
// ":08843" is 8843 while ":008843" is refused. IPv4 parts may not have leading zeros at all.
TEST(VantleAddress, ParsesAndRefusesByTheRules) {
  using P = AddressProblem;
  // Without brackets an IPv6 text is read whole, so "fe80::1:9000" is a host ending in the group
  // 9000, on the default port. "example.com:0" is wrong twice and reports BadHost, which shows the
  // host is judged first.
  const ParseCase cases[] = {
      // Trimming, the default port and the text form.
      {"  192.168.0.189 \t", "192.168.0.189:8843"},
      {"\u3000192.168.0.189\u00a0", "192.168.0.189:8843"},
      {"", "", P::Empty},
      {" \n\t ", "", P::Empty},
      {"\u2003", "", P::Empty},
      // Scheme.
      {"HTTP://Vantle-Den.LOCAL.:9000/anything?x#y", "vantle-den.local:9000"},
      {"Http://192.168.0.2", "192.168.0.2:8843"},
      {"https://192.168.0.2", "", P::NotHttp},
      {"ftp://192.168.0.2", "", P::NotHttp},
      {"htp://192.168.0.2", "", P::NotHttp},
      {"httpx://192.168.0.2", "", P::NotHttp},
      {"://192.168.0.2", "", P::NotHttp},
      {"http://", "", P::BadHost},
      {"http:///path", "", P::BadHost},
      // Path, query and fragment are ignored.
      {"192.168.0.2/v1/apps", "192.168.0.2:8843"},
      {"192.168.0.2?x=1", "192.168.0.2:8843"},
      {"192.168.0.2#frag", "192.168.0.2:8843"},
      // User information.
      {"user@192.168.0.2", "", P::BadHost},
      {"http://user:pw@vantle.local:8843", "", P::BadHost},
      // IPv6.
      {"fe80::1", "[fe80::1]:8843"},
      {"[fe80::1]", "[fe80::1]:8843"},
      {"[fe80::1]:8850", "[fe80::1]:8850"},
      {"http://[FE80:0:0:0:0:0:0:1]:8850/x", "[fe80::1]:8850"},
      {"fe80::1:9000", "[fe80::1:9000]:8843"},
      {"[fe80::1]x", "", P::BadHost},
      {"[fe80::1]8850", "", P::BadHost},
      {"[fe80::1", "", P::BadHost},
      {"[fe80::1]:", "", P::BadPort},
      {"[fe80::1]:0", "", P::BadPort},
      {"[fe80::1%eth0]", "", P::BadHost},
      {"fe80::1%eth0", "", P::BadHost},
      {"[192.168.0.1]", "", P::BadHost},
      {"[]", "", P::BadHost},
      {"fe80:::1", "", P::BadHost},
      {"1:2:3:4:5:6:7:8:9", "", P::BadHost},
      {"[::ffff:192.168.0.1]", "[::ffff:192.168.0.1]:8843"},
      {"::ffff:c0a8:1", "[::ffff:192.168.0.1]:8843"},
      {"fd12::192.168.0.1", "[fd12::c0a8:1]:8843"},
      {"[::ffff:192.168.00.1]", "", P::BadHost},
      // RFC 5952 form: longest zero run, the first on a tie, no single-group "::".
      {"[2001:db8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]:8843"},
      {"[2001:0db8:0000:0001:0001:0001:0001:0001]", "[2001:db8:0:1:1:1:1:1]:8843"},
      {"[0:0:0:0:0:0:0:0]", "[::]:8843"},
      {"[::1]", "[::1]:8843"},
      // IPv4 and ports.
      {"192.168.0.189:", "", P::BadPort},
      {"192.168.0.189:0", "", P::BadPort},
      {"192.168.0.189:65535", "192.168.0.189:65535"},
      {"192.168.0.189:65536", "", P::BadPort},
      {"192.168.0.189:+8843", "", P::BadPort},
      {"192.168.0.189:008843", "", P::BadPort},
      {"192.168.0.189:08843", "192.168.0.189:8843"},
      {"192.168.0.189:00001", "192.168.0.189:1"},
      {"192.168.0.189: 8843", "", P::BadPort},
      {"192.168.0.189:88a", "", P::BadPort},
      {"192.168.0.189:-1", "", P::BadPort},
      {"192.168.00.189", "", P::BadHost},
      {"192.168.0.0189", "", P::BadHost},
      {"192.168.0.256", "", P::BadHost},
      {"192.168.0", "", P::BadHost},
      {"192.168.0.1.2", "", P::BadHost},
      {"0.0.0.0", "0.0.0.0:8843"},
      // The host is read before the port.
      {"example.com:0", "", P::BadHost},
      // Names.
      {"vantle.local", "vantle.local:8843"},
      {"Vantle.Local", "vantle.local:8843"},
      {"den.vantle.local.", "den.vantle.local:8843"},
      {"localhost", "localhost:8843"},
      {"LOCALHOST.:9000", "localhost:9000"},
      {"local", "", P::BadHost},
      {"vantle", "", P::BadHost},
      {"vantle.lan", "", P::BadHost},
      {"vantle.local.lan", "", P::BadHost},
      {"my_vantle.local", "", P::BadHost},
      {"vantle..local", "", P::BadHost},
      {".local", "", P::BadHost},
      {"vantle.local..", "", P::BadHost},
      {"v\u00e4ntle.local", "", P::BadHost},
      {":8843", "", P::BadHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    const auto result = parse_vantle_address(c.input);
    if (c.text_form.empty()) {
      // ASSERT ends the whole test at the first bad row. It has to come before error(), which is
      // undefined on a result that holds a value; the other branch guards the dereference in the
      // same way.
      ASSERT_FALSE(result.has_value()) << describe(result);
      EXPECT_EQ(result.error(), c.problem);
    } else {
      ASSERT_TRUE(result.has_value()) << describe(result);
      EXPECT_EQ(fmt_host_port(*result), c.text_form);
      // The text form reads back as the same address.
      EXPECT_EQ(parse_vantle_address(fmt_host_port(*result)), result);
    }
  }
}

// The text form alone would not show which alternative of the host variant was chosen, and the
// local network rule treats addresses and names differently, so the variant is looked at directly.
TEST(VantleAddress, KeepsTheKindOfHost) {
  const auto v4 = parse_vantle_address("192.168.0.189");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(std::holds_alternative<Ipv4Host>(v4->host));
  EXPECT_EQ(v4->port, 8843);
  const auto name = parse_vantle_address("Vantle.Local");
  ASSERT_TRUE(name);
  EXPECT_EQ(std::get<NameHost>(name->host).name, "vantle.local");
  const auto v6 = parse_vantle_address("fe80::1");
  ASSERT_TRUE(v6);
  Ipv6Host expected;
  // fe80::1 in network order: the first group gives fe and 80, the "::" stands for the zeros
  // between, and the last octet is 1.
  expected.octets[0] = 0xfe;
  expected.octets[1] = 0x80;
  expected.octets[15] = 1;
  EXPECT_EQ(std::get<Ipv6Host>(v6->host), expected);
}

TEST(VantleAddress, ProblemSentences) {
  EXPECT_EQ(address_problem_text(AddressProblem::Empty), "Enter the Vantle's address.");
  EXPECT_EQ(address_problem_text(AddressProblem::NotHttp),
            "A Vantle's address is plain http \xe2\x80\x94 there is no https on it.");
  EXPECT_EQ(address_problem_text(AddressProblem::BadPort), "That port is not a port.");
  EXPECT_EQ(address_problem_text(AddressProblem::BadHost),
            "A Vantle answers only to an IP address or a name ending .local, such as "
            "192.168.0.189.");
}

struct CheckCase {
  std::string input;
  // Widens the rule by the loopback hosts and nothing else.
  bool allow_loopback;
  bool accepted;
};

TEST(VantleAddress, LocalNetworkRule) {
  const CheckCase cases[] = {
      {"10.0.0.1", false, true},
      {"10.255.255.255", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.1", false, true},
      {"172.15.255.255", false, false},
      {"172.32.0.1", false, false},
      {"192.168.0.189", false, true},
      {"192.169.0.1", false, false},
      {"169.254.10.20", false, true},
      {"169.253.0.1", false, false},
      {"8.8.8.8", false, false},
      {"fd12::5", false, true},
      {"fc00::1", false, true},
      {"fe80::1", false, true},
      {"febf::1", false, true},
      {"fec0::1", false, false},
      {"fe00::1", false, false},
      {"2001:db8::1", false, false},
      {"::ffff:192.168.0.1", false, false},
      {"::ffff:192.168.0.1", true, false},
      {"vantle.local", false, true},
      {"localhost", false, false},
      {"127.0.0.1", false, false},
      {"127.1.2.3", false, false},
      {"::1", false, false},
      {"localhost", true, true},
      {"127.0.0.1", true, true},
      {"127.1.2.3", true, true},
      {"[::1]:9000", true, true},
      {"::2", true, false},
      {"8.8.8.8", true, false},
      {"0.0.0.0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + (c.allow_loopback ? " (loopback allowed)" : ""));
    const auto result = check_vantle_address(c.allow_loopback, c.input);
    if (c.accepted) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      // Every refusal under this rule carries the same code and sentence, whatever range the
      // address fell in.
      EXPECT_EQ(result.error(), core::coded_error("invalid_args", kLocalOnly));
    }
  }
}

TEST(VantleAddress, CheckReportsParseProblemsAsInvalidArgs) {
  const auto empty = check_vantle_address(false, "   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), core::coded_error("invalid_args", "Enter the Vantle's address."));
  const auto https = check_vantle_address(true, "https://192.168.0.2");
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().message,
            "A Vantle's address is plain http \u2014 there is no https on it.");
  // Both fields describe an answer from a Vantle, and here none was asked, so they must stay
  // unset.
  EXPECT_FALSE(https.error().vantleMessage);
  EXPECT_FALSE(https.error().httpStatus);
  const auto port = check_vantle_address(false, "192.168.0.2:70000");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message, "That port is not a port.");
}

}  // namespace
}  // namespace quorvel::vantle
