// The pairing commands' argument checks, their log line and the view of a known Vantle.
#include "commands/pairing.hpp"
#include "commands/arguments.hpp"

#include <gtest/gtest.h>

namespace quorvel::app {
namespace {

std::string understood(std::string_view detail) {
  return "That request was not understood: " + std::string(detail) + ".";
}

// Repeats whole pieces, not single bytes, so a character of several bytes is never cut in half.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

constexpr const char* kLength = "address must be between 1 and 255 characters";
constexpr const char* kCode = "code must be exactly six digits";

// Blanks around the address are removed, but the code is taken as typed: " 123456" is refused. The
// address is checked first, so with both wrong the answer is about its length.
TEST(PairArgs, AddressAndCodeChecks) {
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* detail;  // none: accepted
    // The default lets refused rows leave the address out; it is compared only for accepted ones.
    std::string address = "";
  };
  const std::string e_acute = "\xC3\xA9";
  // The code stays text throughout. "000000" must keep its zeros, and the JSON number 123456 is
  // refused. Six digits from another script are six characters but still fail, because only ASCII
  // digits count.
  const std::vector<Case> cases{
      {"blanks around",
       {{"address", " \t192.168.0.9:8843\xE2\x80\x83"}, {"code", "123456"}},
       nullptr,
       "192.168.0.9:8843"},
      {"six zeros", {{"address", "v.local"}, {"code", "000000"}}, nullptr, "v.local"},
      {"255 two-byte letters",
       {{"address", repeat(e_acute, 255)}, {"code", "123456"}},
       nullptr,
       repeat(e_acute, 255)},
      {"only blanks", {{"address", "  \n "}, {"code", "123456"}}, kLength},
      {"256 characters", {{"address", std::string(256, 'a')}, {"code", "123456"}}, kLength},
      {"256 two-byte letters", {{"address", repeat(e_acute, 256)}, {"code", "123456"}}, kLength},
      {"five digits", {{"address", "a"}, {"code", "12345"}}, kCode},
      {"seven digits", {{"address", "a"}, {"code", "1234567"}}, kCode},
      {"a blank first", {{"address", "a"}, {"code", " 123456"}}, kCode},
      {"a letter", {{"address", "a"}, {"code", "12345a"}}, kCode},
      {"non-ASCII digits", {{"address", "a"}, {"code", repeat("\xD9\xA1", 6)}}, kCode},
      {"both bad", {{"address", ""}, {"code", "1"}}, kLength},
      {"code missing", {{"address", "a"}}, "missing field `code`"},
      {"code a number",
       {{"address", "a"}, {"code", 123456}},
       "invalid type: integer, expected a string at `code`"},
  };
  for (const auto& c : cases) {
    auto read = parse_pair_code_args(c.args);
    if (!c.detail) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message;
      EXPECT_EQ(read->address, c.address) << c.name;
      // The code comes back exactly as it was sent.
      EXPECT_EQ(read->code, c.args["code"].get<std::string>()) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().code, "invalid_args") << c.name;
      EXPECT_EQ(read.error().message, understood(c.detail)) << c.name;
    }
  }
  // The address given on its own follows the same rules: it is trimmed first, then its length is
  // checked, with the same message.
  EXPECT_EQ(parse_address_args({{"address", " 10.0.0.2 "}}).value_or(""), "10.0.0.2");
  EXPECT_EQ(parse_address_args({{"address", ""}}).error().message, understood(kLength));
  EXPECT_EQ(parse_address_args(5).error().message, understood("arguments must be an object"));
}

// Only the name varies. The two flags are paired and reachable, in that order.
vantle::KnownVantleView view_named(std::optional<std::string> name) {
  vantle::KnownVantle known;
  known.fingerprint = std::string(64, 'a');
  known.name = std::move(name);
  return vantle::KnownVantleView{known, true, true};
}

// The line is built from three parts: the name or "a Vantle", then "by its code" if a code was
// used, then what became of telling the account. Without an error the last part is left out.
TEST(PairLogLine, NameWayAndWhatTheAccountHeard) {
  // The text "no way" is the Vantle's own and is added after the error's message. The status 500
  // does not appear in the line.
  core::CoreError refused{"vantle_refused", "The Vantle refused.", "no way", 500};
  core::CoreError unreachable{"api_unreachable", "Quorvel could not be reached (down).",
                              std::nullopt, std::nullopt};
  // Being signed out is no failure here: it gets wording of its own instead of "could not be told
  // yet", and the error's message is not repeated.
  core::CoreError signed_out{"signed_out", "Sign in to Quorvel first.", std::nullopt, std::nullopt};
  struct Case {
    std::optional<std::string> name;
    std::optional<core::CoreError> sync;
    bool by_code;
    const char* line;
  };
  // The four rows cover both ways of pairing, a missing name, and each ending the line can have.
  const std::vector<Case> cases{
      {"Living room", signed_out, true,
       "paired with Living room by its code; nobody is signed in, so no account was told"},
      {std::nullopt, std::nullopt, false, "paired with a Vantle"},
      {"Den", unreachable, false,
       "paired with Den; the account could not be told yet: Quorvel could not be reached "
       "(down)."},
      {"Den", refused, true,
       "paired with Den by its code; the account could not be told yet: The Vantle refused. — "
       "the Vantle said: no way"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pair_log_line(view_named(c.name), c.sync, c.by_code), c.line);
}

// The JSON is arranged differently from the record: vantleId is the record's last member but the
// first key, and address and seenAt move into "here" beside the two flags.
TEST(KnownVantleViewJson, EveryKeyInOrderAbsentAsNull) {
  vantle::KnownVantle known;
  known.fingerprint = "fp";
  EXPECT_EQ(write_known_vantle_view({known, false, false}).dump(),
            R"({"vantleId":null,"fingerprint":"fp","name":null,"model":null,"os":null,)"
            R"("here":{"paired":false,"reachable":false,"address":null,"seenAt":null}})");
  // The values follow the order in which the record declares its members, so moving a member there
  // would shift them.
  known = {"fp",
           "Den <b>",
           "VT-100",
           "VantleOS 3",
           "192.168.0.9:8843",
           1700000000,
           "01HX000000000000000000VANT"};
  // The flags are independent: a paired Vantle can be out of reach, and its last address and time
  // are still written. Markup in the name is passed on unchanged.
  EXPECT_EQ(write_known_vantle_view({known, true, false}).dump(),
            R"({"vantleId":"01HX000000000000000000VANT","fingerprint":"fp","name":"Den <b>",)"
            R"("model":"VT-100","os":"VantleOS 3","here":{"paired":true,"reachable":false,)"
            R"("address":"192.168.0.9:8843","seenAt":1700000000}})");
}

// A command missing from the table would be unknown to the page, so each name is looked up as the
// page would send it, and each must be marked to run as a task.
TEST(GameAndPairingCommands, AreInTheTableAsTasks) {
  for (const char* name : {"qv_vantle_apps", "qv_launch", "qv_stop", "qv_remove", "qv_vantles",
                           "qv_pair", "qv_pair_code", "qv_unpair"}) {
    const Command* command = find_command(name);
    ASSERT_TRUE(command) << name;
    EXPECT_EQ(command->run, Run::task) << name;
  }
}

}  // namespace
}  // namespace quorvel::app
