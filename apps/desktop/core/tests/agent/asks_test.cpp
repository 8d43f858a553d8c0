// The rules of the asks without the network: which log entries carry an ask's check-in line,
// and which asks a poll takes (check code, time left, Vantles paired here, asks already taken,
// the per-minute limits).
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "agent/asks.hpp"
#include "agent_support.hpp"

namespace quorvel::agent_test {
namespace {

using agent::AskPurpose;
using agent::Clock;
using agent::matches_check_marker;
using vantle::LogEntry;

// The accepted form is 32 characters with the hex letters in lower case. The table below has a
// 31-character code and an upper-case one, and both are refused.
const std::string kCode = "0123456789abcdef0123456789abcdef";
// The blank at the end belongs to the marker: a line with the code directly after "update-check"
// does not match.
const std::string kUpdate = "[Quorvel] update-check ";
const std::string kFeedback = "[Quorvel] feedback-check ";

// Leaves raw unset, so the message is the one text to match. The default tag is the one the
// table's loop asks for.
LogEntry with_message(std::string message, std::string tag = "Quorvel") {
  LogEntry entry;
  entry.tag = std::move(tag);
  entry.message = std::move(message);
  return entry;
}

TEST(CheckMarker, MatchesOnlyTheAsksOwnLine) {
  struct Case {
    std::string name;
    LogEntry entry;
    AskPurpose purpose;
    std::string code;
    bool matches;
  };
  // Has no message, so the match has to fall back to raw.
  LogEntry raw_only;
  raw_only.tag = "Quorvel";
  raw_only.raw = kUpdate + kCode;
  LogEntry neither;
  neither.tag = "Quorvel";
  LogEntry no_tag;
  no_tag.message = kUpdate + kCode;
  // Its raw text would match, but a message that is present is the one read, even when it holds no
  // marker.
  LogEntry message_wins = with_message("nothing here");
  message_wins.raw = kUpdate + kCode;

  // The two ends of the line follow different rules. Before the marker only an ASCII blank will
  // do, so a no-break space there fails; after the code, Unicode spaces such as U+3000 and U+00A0
  // are trimmed and the line still matches. In the upper-case and 31-character cases the line and
  // the wanted code agree, so it is the form of the code that fails them.
  const std::vector<Case> cases = {
      {"the whole message", with_message(kUpdate + kCode), AskPurpose::update, kCode, true},
      {"after words and a blank", with_message("I/Game: " + kUpdate + kCode), AskPurpose::update,
       kCode, true},
      {"after a tab", with_message("x\t" + kUpdate + kCode), AskPurpose::update, kCode, true},
      {"after a line feed", with_message("x\n" + kUpdate + kCode), AskPurpose::update, kCode, true},
      {"after a form feed", with_message("x\f" + kUpdate + kCode), AskPurpose::update, kCode, true},
      {"trailing blanks and line ends", with_message(kUpdate + kCode + " \t\r\n"),
       AskPurpose::update, kCode, true},
      {"trailing Unicode space", with_message(kUpdate + kCode + "\u3000\u00a0"), AskPurpose::update,
       kCode, true},
      {"leading blanks kept", with_message("   " + kUpdate + kCode), AskPurpose::update, kCode,
       true},
      {"feedback after words", with_message("The player said: hi " + kFeedback + kCode),
       AskPurpose::feedback, kCode, true},
      {"feedback with CR LF", with_message(kFeedback + kCode + "\r\n"), AskPurpose::feedback, kCode,
       true},
      {"raw when no message", raw_only, AskPurpose::update, kCode, true},
      {"neither message nor raw", neither, AskPurpose::update, kCode, false},
      {"message wins over raw", message_wins, AskPurpose::update, kCode, false},
      {"no tag", no_tag, AskPurpose::update, kCode, false},
      {"another tag", with_message(kUpdate + kCode, "Other"), AskPurpose::update, kCode, false},
      {"the other purpose's marker", with_message(kFeedback + kCode), AskPurpose::update, kCode,
       false},
      {"purpose other", with_message(kUpdate + kCode), AskPurpose::other, kCode, false},
      {"code in upper case", with_message(kUpdate + "0123456789ABCDEF0123456789ABCDEF"),
       AskPurpose::update, "0123456789ABCDEF0123456789ABCDEF", false},
      {"31-character code", with_message(kUpdate + kCode.substr(1)), AskPurpose::update,
       kCode.substr(1), false},
      {"another code", with_message(kUpdate + std::string(32, 'a')), AskPurpose::update, kCode,
       false},
      {"a character after the code", with_message(kUpdate + kCode + "."), AskPurpose::update, kCode,
       false},
      {"a colon before the marker", with_message("said:" + kFeedback + kCode), AskPurpose::feedback,
       kCode, false},
      {"a vertical tab before the marker", with_message("x\v" + kUpdate + kCode),
       AskPurpose::update, kCode, false},
      {"a no-break space before the marker", with_message("x\u00a0" + kUpdate + kCode),
       AskPurpose::update, kCode, false},
      {"a replacement character before the marker", with_message("x\ufffd" + kUpdate + kCode),
       AskPurpose::update, kCode, false},
      {"the marker without its blank", with_message("[Quorvel] update-check" + kCode),
       AskPurpose::update, kCode, false},
      {"only the code", with_message(kCode), AskPurpose::update, kCode, false},
      {"only blanks", with_message(" \n "), AskPurpose::update, kCode, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches_check_marker(c.entry, "Quorvel", c.purpose, c.code), c.matches) << c.name;
}

TEST(CheckMarker, TheBoundaryIsOneOfFiveAsciiBlanks) {
  // The function looks at the byte before the given offset. Offset 0 has none and offset 4 lies
  // past the end of a three-byte text, so both are false. A marker at the very start still matches
  // in the table above, so the start of the text is allowed for elsewhere.
  EXPECT_FALSE(agent::is_marker_boundary("abc", 0));
  EXPECT_FALSE(agent::is_marker_boundary("abc", 4));
  // In "a", blank, "b" the offset 2 points at the "b", and the byte before it is the blank under
  // test.
  for (char blank : {'\t', '\n', '\f', '\r', ' '})
    EXPECT_TRUE(agent::is_marker_boundary(std::string("a") + blank + "b", 2)) << int(blank);
  EXPECT_FALSE(agent::is_marker_boundary("a\vb", 2));
  // The last byte of a longer character is never a blank.
  EXPECT_FALSE(agent::is_marker_boundary("\u2003b", 3));
}

TEST(AskPaths, TheCommaStaysAndTheAskIdIsEncoded) {
  EXPECT_EQ(agent::update_rings_path(), "v1/desktop/update-rings?purposes=update,feedback");
  // The blank becomes %20 and the slash %2F, so an ask id cannot add a segment to the path.
  EXPECT_EQ(agent::update_ring_answer_path("a b/c"), "v1/desktop/update-rings/a%20b%2Fc");
}

// ---- taking asks ----------------------------------------------------------------------------

struct Taker {
  World w;
  // Vantle id to fingerprint and name. The tests use "v9" for a Vantle that is not paired.
  agent::PairedVantles paired{{"v1", {"fp-1", "One"}}, {"v2", {"fp-2", "a Vantle"}}};
  // The time is frozen here and in unix_now, so deadlines can be compared for equality. This one
  // is the base of deadlines, the other is set against an ask's until.
  Clock::time_point now = Clock::now();
  std::int64_t unix_now = 1'700'000'000'000;

  // The default end is ten minutes away, well past the 30 seconds an ask is listened to at most. A
  // negative ends_in_ms makes an ask that is already over.
  std::shared_ptr<const agent::UpdateRing> ask(std::string id,
                                               AskPurpose purpose = AskPurpose::update,
                                               std::vector<std::string> vantles = {"v1"},
                                               std::int64_t ends_in_ms = 600'000) {
    return std::make_shared<const agent::UpdateRing>(
        agent::UpdateRing{std::move(id), purpose, "app-1", "com.example.game", kCode,
                          std::move(vantles), unix_now + ends_in_ms});
  }
  std::vector<agent::AskTarget> take(std::shared_ptr<const agent::UpdateRing> ring,
                                     std::chrono::milliseconds later = {}) {
    // Moves both clocks by the same amount, as if the poll came that much later. An ask's until is
    // counted from the unmoved unix_now, so at 100 s a default ask has 500 s left.
    return agent::take_ask(*w.agent, std::move(ring), paired, now + later,
                           unix_now + later.count());
  }
  agent::RingsState state() {
    // Returns a copy, so a test holds a snapshot that later takes do not change.
    return w.agent->rings->state.with([](agent::RingsState& s) { return s; });
  }
};

TEST(TakeAsk, SkipsWhatCannotBeTakenWithoutCountingIt) {
  Taker t;
  // ask() gives out a const ring, so a field can be altered only on a copy.
  auto bad_code = std::make_shared<agent::UpdateRing>(*t.ask("code"));
  bad_code->code = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_TRUE(t.take(bad_code).empty());
  EXPECT_TRUE(t.take(t.ask("other", AskPurpose::other)).empty());
  // Exactly 1500 ms are kept back from the end of an ask, so this one has no time left to listen.
  // The next test starts from 1501 for the same reason.
  EXPECT_TRUE(t.take(t.ask("ends", AskPurpose::update, {"v1"}, 1500)).empty());
  EXPECT_TRUE(t.take(t.ask("past", AskPurpose::update, {"v1"}, -5000)).empty());
  EXPECT_TRUE(t.take(t.ask("nobody", AskPurpose::update, {"v9"})).empty());
  auto far = std::make_shared<agent::UpdateRing>(*t.ask("far"));
  // The lowest value an until can hold. Subtracting the present time from it in plain 64-bit
  // arithmetic would overflow, yet the ask must still count as past.
  far->until = std::numeric_limits<std::int64_t>::min();
  EXPECT_TRUE(t.take(far).empty());
  // The window is what the per-minute limits count, so skipped asks must not use up room in it.
  EXPECT_TRUE(t.state().window.empty());
  EXPECT_TRUE(t.state().asks.empty());
  EXPECT_TRUE(t.w.host->logs().empty());
}

TEST(TakeAsk, ANewAskGetsOneTargetPerPairedVantleAndAShortDeadline) {
  Taker t;
  // 2301 ms to the end less the 1500 kept back leaves the deadline of 801 ms checked below. The
  // targets keep the order of the ask's list, v2 before v1, and the unpaired v9 drops out.
  const auto targets = t.take(t.ask("a1", AskPurpose::feedback, {"v2", "v9", "v1"}, 1501 + 800));
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].vantleId, "v2");
  EXPECT_EQ(targets[0].fingerprint, "fp-2");
  EXPECT_EQ(targets[0].name, "a Vantle");
  EXPECT_EQ(targets[1].vantleId, "v1");
  EXPECT_EQ(targets[1].name, "One");
  EXPECT_EQ(targets[0].deadline, t.now + std::chrono::milliseconds(801));
  // One cancel token for the whole ask, so setting it once reaches the listeners on both Vantles.
  EXPECT_EQ(targets[0].cancel, targets[1].cancel);
  EXPECT_EQ(targets[0].ask, targets[1].ask);
  const auto s = t.state();
  ASSERT_TRUE(s.asks.contains("a1"));
  EXPECT_EQ(s.asks.at("a1").keepUntil, targets[0].deadline + std::chrono::seconds(120));
  EXPECT_EQ(s.asks.at("a1").taken, (std::set<std::string>{"v1", "v2"}));
  // Two targets but one entry: the limits count asks, not logs.
  EXPECT_EQ(s.window.size(), 1u);

  // Ten minutes away, or as far as can be: listened to for 30 seconds.
  const auto later = t.take(t.ask("a2"));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].deadline, t.now + std::chrono::seconds(30));
  auto farthest = std::make_shared<agent::UpdateRing>(*t.ask("a3"));
  farthest->until = std::numeric_limits<std::int64_t>::max();
  const auto capped = t.take(farthest);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].deadline, t.now + std::chrono::seconds(30));
}

TEST(TakeAsk, AnAskTakenBeforeGetsOnlyItsNewVantlesUntilItIsForgotten) {
  Taker t;
  ASSERT_EQ(t.take(t.ask("a1", AskPurpose::update, {"v1"})).size(), 1u);
  // The Vantle was already taken for this ask, so a repeated poll must not open a second listener
  // for it.
  EXPECT_TRUE(t.take(t.ask("a1", AskPurpose::update, {"v1"}), 1s).empty());

  // A Vantle added to its list since: its own target, the same token, this poll's deadline.
  const auto first_cancel = t.state().asks.at("a1").cancel;
  const auto added = t.take(t.ask("a1", AskPurpose::update, {"v1", "v2"}), 2s);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].vantleId, "v2");
  EXPECT_EQ(added[0].cancel, first_cancel);
  EXPECT_EQ(added[0].deadline, t.now + 2s + 30s);
  // The added Vantle belongs to an ask that was counted already.
  EXPECT_EQ(t.state().window.size(), 1u);
  // The memory of the ask still runs from its first deadline, 30 s + 120 s, and the later target
  // does not stretch it to 152 s.
  EXPECT_EQ(t.state().asks.at("a1").keepUntil, t.now + 30s + 120s);

  // Answered: skipped by later polls, until 120 s after its deadline.
  t.w.agent->rings->state.with([](agent::RingsState& s) { s.asks.at("a1").done = true; });
  // v3 is newly paired and listed, so it would get a target if the ask were not marked done.
  t.paired["v3"] = {"fp-3", "Three"};
  EXPECT_TRUE(t.take(t.ask("a1", AskPurpose::update, {"v3"}), 100s).empty());
  // 150 s is the very moment keepUntil is reached, and the ask is forgotten at it, not after it.
  // It comes back as a new ask with its own token, and still has 450 s before its end.
  const auto again = t.take(t.ask("a1", AskPurpose::update, {"v3"}), 150s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].cancel, first_cancel);
}

TEST(TakeAsk, TwentyAsksAMinuteAndSixFeedbackAsksAmongThem) {
  Taker t;
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(t.take(t.ask("f" + std::to_string(i), AskPurpose::feedback)).size(), 1u) << i;
  // A seventh feedback ask is let go with one warning; update asks still go.
  EXPECT_TRUE(t.take(t.ask("f6", AskPurpose::feedback)).empty());
  EXPECT_TRUE(t.take(t.ask("f7", AskPurpose::feedback)).empty());
  // Six feedback and fourteen update asks make twenty. The two refused feedback asks took no
  // place, or the last of these would fail.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(t.take(t.ask("u" + std::to_string(i))).size(), 1u) << i;
  // The twenty-first is let go with one warning, and the rest silently.
  EXPECT_TRUE(t.take(t.ask("u14")).empty());
  EXPECT_TRUE(t.take(t.ask("u15")).empty());
  EXPECT_TRUE(t.take(t.ask("f8", AskPurpose::feedback)).empty());
  // Five asks were refused and two lines written, one for each limit.
  EXPECT_EQ(t.w.host->logs(),
            (std::vector<std::string>{
                "feedback asks: 6 taken up in the last minute; the rest are let go",
                "update and feedback asks: 20 taken up in the last minute; the rest are let go"}));

  // A minute after the first ones, the window has room again and the warnings are reset.
  EXPECT_EQ(t.take(t.ask("u16"), 60s).size(), 1u);
  EXPECT_EQ(t.take(t.ask("f9", AskPurpose::feedback), 60s).size(), 1u);
  // These eighteen, with u16 and f9 from just above, fill the new window to twenty again.
  for (int i = 17; i < 35; ++i)
    EXPECT_EQ(t.take(t.ask("u" + std::to_string(i)), 60s).size(), 1u) << i;
  EXPECT_TRUE(t.take(t.ask("u35"), 60s).empty());
  // One from the first minute and one from the second, since a new minute lets the warning be
  // given again.
  EXPECT_EQ(t.w.host->count("log:update and feedback asks: 20"), 2);
  EXPECT_EQ(t.state().window.size(), 20u);
}

}  // namespace
}  // namespace quorvel::agent_test
