// The update and feedback asks against the fake cloud and two fake Vantles whose log WebSockets
// show (or do not show) the check-in line: one answer whatever the order, the loser's log closed
// at once, the deadline, the listener limits, the reasons a log is not looked at, the answer's
// failures, the list request's failures and the ask task itself.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/asks.hpp"
#include "agent_support.hpp"
#include "cloud/session.hpp"

namespace quorvel::agent_test {
namespace {

using testing::LogStep;
using testing::ScriptedAnswer;

const std::string kCode = "0123456789abcdef0123456789abcdef";
constexpr const char* kAsks = "/v1/desktop/update-rings";
// A web game and a native package, on both fake Vantles.
constexpr const char* kApps = R"([
  {"id":"web1","name":"Web Game","packageId":"com.example.web","kind":"web"},
  {"id":"com.example.native","name":"Native Game","packageName":"com.example.native"},
  {"id":"bad-id","name":"Odd Game","packageName":"com.example.odd"}])";

// Checks the condition before the clock, so one that already holds passes whatever the limit.
// Returns false when the limit runs out, and leaves it to the caller to assert on it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string ask_json(std::string_view id, std::string_view purpose, std::string_view package,
                     const std::vector<std::string>& vantles, std::int64_t ends_in_ms) {
  std::string list;
  for (const auto& v : vantles) list += fmt::format("{}\"{}\"", list.empty() ? "" : ",", v);
  // The code is the same for every ask, so one scripted log line can serve several of them. The
  // end is counted from the real clock when the text is built, and a negative ends_in_ms gives an
  // ask that is over. Values go in without escaping and must not contain quotes.
  return fmt::format(
      R"({{"ask":"{}","purpose":"{}","appId":"app-1","packageName":"{}","code":"{}",)"
      R"("vantles":[{}],"until":{}}})",
      id, purpose, package, kCode, list, cloud::unix_now_ms() + ends_in_ms);
}

std::string items(const std::vector<std::string>& asks) {
  std::string list;
  for (const auto& a : asks) list += (list.empty() ? "" : ",") + a;
  return R"({"items":[)" + list + "]}";
}

LogStep check_in(std::string_view tag, std::string_view marker = "[Quorvel] update-check ") {
  // The blank after "Game:" is what lets the marker count, because it needs a blank before it when
  // other text comes first.
  return LogStep::entry(tag, "I", "Game: " + std::string(marker) + kCode);
}

// The check-in line after about `delay`, with a ping every 100 ms until then: a log whose reader
// is gone ends at the next ping rather than after the whole delay.
std::vector<LogStep> late_check_in(std::chrono::milliseconds delay, std::string_view tag) {
  std::vector<LogStep> steps;
  // A delay of 4 s gives forty rounds of a wait and a ping, and with the line itself 81 steps.
  for (auto waited = 0ms; waited < delay; waited += 100ms) {
    steps.push_back(LogStep::wait(100ms));
    steps.push_back(LogStep::ping("p"));
  }
  steps.push_back(check_in(tag));
  return steps;
}

testing::FakeVantleOptions other_options() {
  testing::FakeVantleOptions options;
  // The name is how log lines tell the two fakes apart, and AskWorld takes the second fingerprint
  // from these same options.
  options.info.name = "Other Vantle";
  return options;
}

agent::AgentConfig ask_config() {
  auto config = short_agent_config();
  // Keeps the pause between two polls short enough for the task test to see several of them pass
  // in 300 ms.
  config.rings_timings.poll_pause = 50ms;
  return config;
}

// A signed-in desktop paired with two fake Vantles, World's own device and a second one. Asks name
// them by id, 01HVANTLE and 01HOTHER, while log lines use the names saved for them, Test Vantle
// and Other Vantle.
struct AskWorld : World {
  testing::FakeVantle other{other_options()};
  std::string other_fingerprint = fingerprint_of(other_options().info);

  AskWorld() : World(ask_config()) {
    sign_in();
    route_cloud();
    // A poll without a desktop id sends no request, as the end of the list test shows, so the id
    // has to be there before the first one.
    agent->state.with([](agent::AgentState& s) { s.desktop_id = "desk-1"; });
    vantle::KnownVantle mine{fingerprint,           "Test Vantle", std::nullopt, std::nullopt,
                             device.address_text(), std::nullopt,  "01HVANTLE"};
    vantle::KnownVantle theirs{other_fingerprint,    "Other Vantle", std::nullopt, std::nullopt,
                               other.address_text(), std::nullopt,   "01HOTHER"};
    EXPECT_TRUE(vantle::save_known_vantles(data() / "vantles.json", {mine, theirs}));
    // Each token is stored under the fingerprint of its fake, which ties it to the entry saved
    // just above.
    for (const auto& print : {fingerprint, other_fingerprint})
      put_secret("vantle-token." + print, std::string(testing::kFakeVantleToken));
    device.set_apps_body(kApps);
    other.set_apps_body(kApps);
  }
  // This body runs before the members and World are destroyed, so the second fake stops while the
  // agent's world still stands.
  ~AskWorld() { other.stop(); }

  // Sets what the next poll reads. Asks taken by an earlier poll go on when a later list leaves
  // them out.
  void list(const std::vector<std::string>& asks) {
    cloud.route_authorised("GET", kAsks, ScriptedAnswer::json(200, items(asks)));
  }
  void accept_answers(std::string_view ask_id) {
    cloud.route_authorised("POST", std::string(kAsks) + "/" + std::string(ask_id),
                           ScriptedAnswer::json(200, "{}"));
  }
  // Comes back once the asks are handed out, while their listeners carry on in the background.
  // Tests therefore wait for a log line or a session after it instead of checking at once.
  void poll() { run_sync(agent::poll_asks(agent)); }
  std::vector<testing::CloudRequestRecord> answers(std::string_view ask_id) const {
    return cloud.requests_to("POST", std::string(kAsks) + "/" + std::string(ask_id));
  }
  // Log lines about asks.
  std::vector<std::string> ask_lines() const {
    std::vector<std::string> out;
    for (const auto& line : host->logs())
      if (line.find(" ask") != std::string::npos) out.push_back(line);
    return out;
  }
  bool sessions_open(const testing::FakeVantle& fake, std::size_t n) const {
    return wait_until([&] {
      const auto sessions = fake.log_sessions();
      // Counts the log connections that were accepted and have not ended, so it shows who is
      // listening now, not who ever did.
      return std::count_if(sessions.begin(), sessions.end(), [](const auto& l) {
               return l.accepted && !l.ended;
             }) >= static_cast<long>(n);
    });
  }
  void cancel(std::string_view ask_id) {
    // The token is copied out and set outside with, so nothing that reacts to the cancel runs
    // while the state is held. The at call throws for an ask that was not taken, which would show
    // a mistake in the test.
    auto token = agent->rings->state.with(
        [&](agent::RingsState& s) { return s.asks.at(std::string(ask_id)).cancel; });
    token->set();
  }
};

TEST(Asks, TheFirstVantleToShowTheLineIsTheOneAnswerAndTheOtherLogClosesAtOnce) {
  AskWorld w;
  w.device.set_log_script({LogStep::wait(100ms), check_in("VantleWebApp:web1")});
  w.other.set_log_script(late_check_in(4s, "VantleWebApp:web1"));
  // The slower Vantle is listed first, so the answer below shows that the first line seen decides,
  // not the order in the ask.
  w.list({ask_json("a1", "update", "com.example.web", {"01HOTHER", "01HVANTLE"}, 20'000)});
  w.accept_answers("a1");
  w.poll();

  ASSERT_TRUE(w.host->wait_for("log:update ask for com.example.web answered"));
  // The loser let go of its log long before its own line and its deadline.
  ASSERT_TRUE(w.other.wait_for_log_sessions(1, 2500ms));
  ASSERT_TRUE(w.device.wait_for_log_sessions(1, 2s));
  const auto answers = w.answers("a1");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, R"({"vantle":"01HVANTLE"})");
  EXPECT_EQ(answers[0].content_type, "application/json");
  EXPECT_EQ(w.ask_lines(),
            std::vector<std::string>{
                "update ask for com.example.web answered: its card is on Test Vantle"});
  // Fewer than the 81 steps of its script means that the losing log was cut short and did not
  // simply reach its end.
  EXPECT_LT(w.other.log_sessions().at(0).steps_played, late_check_in(4s, "").size());
  const auto won = w.device.log_sessions().at(0);
  // For a web game the log asked for is that of the browser package, not com.example.web, and the
  // tag with the app's id web1 picks out the game.
  EXPECT_NE(won.target.find("package=co.ostravin.vantlebrowser&tag=VantleWebApp:web1&token="),
            std::string::npos)
      << won.target;
  EXPECT_EQ(w.cloud.requests_to("GET", kAsks).at(0).target,
            "/v1/desktop/update-rings?purposes=update,feedback");
  // This mark makes later polls pass over the ask while it is still remembered.
  EXPECT_TRUE(
      w.agent->rings->state.with([](agent::RingsState& s) { return s.asks.at("a1").done; }));
}

TEST(Asks, TwoVantlesShowingTheLineAtOnceStillGiveOneAnswer) {
  AskWorld w;
  // Both lines come after the same 50 ms, so either Vantle may win and the test must not expect a
  // certain one.
  for (auto* fake : {&w.device, &w.other})
    fake->set_log_script({LogStep::wait(50ms), check_in("VantleWebApp:web1")});
  w.list({ask_json("a1", "update", "com.example.web", {"01HVANTLE", "01HOTHER"}, 20'000)});
  w.accept_answers("a1");
  w.poll();
  ASSERT_TRUE(w.host->wait_for("log:update ask for com.example.web answered"));
  // Both logs have to end before the answers are counted, otherwise a second answer could still be
  // on its way.
  ASSERT_TRUE(w.device.wait_for_log_sessions(1, 3s));
  ASSERT_TRUE(w.other.wait_for_log_sessions(1, 3s));
  ASSERT_EQ(w.answers("a1").size(), 1u);
  EXPECT_EQ(w.ask_lines().size(), 1u);
  const std::string body = w.answers("a1")[0].body;
  // The winner is read from the answer sent, and the log line is then held to the same name.
  const std::string named = body == R"({"vantle":"01HVANTLE"})" ? "Test Vantle" : "Other Vantle";
  EXPECT_EQ(w.ask_lines()[0], "update ask for com.example.web answered: its card is on " + named);
}

TEST(Asks, ALineNotSeenBeforeTheDeadlineIsSaidSoAndOthersDoNotCount) {
  AskWorld w;
  w.device.set_log_script({
      // The right line under another tag, after another character, with a wrong code.
      check_in("VantleWebApp:other"),
      LogStep::entry("VantleWebApp:web1", "I", "x:[Quorvel] update-check " + kCode),
      LogStep::entry("VantleWebApp:web1", "I", "[Quorvel] update-check " + std::string(32, 'f')),
      // A binary frame is read with replacement: the bad byte is no blank.
      LogStep::binary(R"({"tag":"VantleWebApp:web1","message":"x)"
                      "\xff"
                      R"([Quorvel] update-check )" +
                      kCode + R"("})"),
      LogStep::ping("p"),
  });
  // The first ask ends in 2200 ms, and with 1500 kept back its log is watched for about 700 ms.
  // The second ended a second ago and must not open a log.
  w.list({ask_json("a1", "update", "com.example.web", {"01HVANTLE"}, 1500 + 700),
          ask_json("past", "update", "com.example.web", {"01HVANTLE"}, -1000)});
  w.poll();
  ASSERT_TRUE(w.host->wait_for("log:update ask for com.example.web: not seen"));
  ASSERT_TRUE(w.device.wait_for_log_sessions(1, 3s));
  EXPECT_EQ(w.ask_lines(),
            std::vector<std::string>{
                "update ask for com.example.web: not seen in its log on Test Vantle before the ask "
                "ended"});
  // One session in all: the ask that was over added none.
  EXPECT_EQ(w.device.log_sessions().size(), 1u);
  // The deadline closes the log with a proper WebSocket close and does not just drop the
  // connection.
  EXPECT_TRUE(w.device.log_sessions()[0].client_close_received);
  EXPECT_TRUE(w.answers("a1").empty());
  EXPECT_FALSE(
      w.agent->rings->state.with([](agent::RingsState& s) { return s.asks.contains("past"); }));
}

TEST(Asks, ABinaryLineIsReadAsTheVantleLinkReadsIt) {
  AskWorld w;
  // The two bytes are not valid UTF-8 and are read as replacement characters, but a blank stands
  // between them and the marker, so the line counts. In the test before this one the bad byte
  // touches the marker and the line fails. The \r\n inside the raw string is a JSON escape and
  // becomes a line end after the code.
  w.device.set_log_script({LogStep::binary(R"({"tag":"Quorvel","message":")"
                                           "\xff\xfe"
                                           R"( [Quorvel] feedback-check )" +
                                           kCode + R"(\r\n"})")});
  w.list({ask_json("f1", "feedback", "com.example.native", {"01HVANTLE"}, 20'000)});
  w.accept_answers("f1");
  w.poll();
  ASSERT_TRUE(w.host->wait_for("log:feedback ask for com.example.native answered"));
  EXPECT_EQ(w.ask_lines(),
            std::vector<std::string>{
                "feedback ask for com.example.native answered: it was asked from Test Vantle"});
  ASSERT_TRUE(w.device.wait_for_log_sessions(1, 3s));
  // A feedback ask looks in the game's own package under the tag Quorvel, unlike an update ask for
  // a web game.
  EXPECT_NE(w.device.log_sessions()[0].target.find("package=com.example.native&tag=Quorvel&token="),
            std::string::npos);
}

TEST(Asks, EachReasonALogIsNotLookedAt) {
  struct Case {
    std::string name;
    std::string purpose;
    std::string package;
    std::function<void(AskWorld&)> prepare;
    std::string reason;
  };
  // The first two cases share a reason: an update ask fits web games only, so a native game counts
  // as not being there. An empty prepare leaves the fakes as AskWorld set them up.
  const std::vector<Case> cases = {
      {"an update ask for a native package",
       "update",
       "com.example.native",
       {},
       "That game is not on that Vantle."},
      {"a game that is not there",
       "feedback",
       "com.example.missing",
       {},
       "That game is not on that Vantle."},
      {"a package id a log cannot be asked for",
       "feedback",
       "com.example.odd",
       {},
       "The package is not one a log can be asked for."},
      {"the Vantle turns the log down", "update", "com.example.web",
       [](AskWorld& w) {
         w.device.script("GET", "/v1/logs",
                         testing::ScriptedAnswer::respond(403, R"({"message":"no logs today"})"));
       },
       "The Vantle refused. — the Vantle said: no logs today"},
      {"the Vantle closes the log", "update", "com.example.web",
       [](AskWorld& w) { w.device.set_log_script({LogStep::close(1011, "bye")}); },
       "the Vantle closed the log (1011 bye)"},
      {"the Vantle drops the log", "update", "com.example.web",
       [](AskWorld& w) { w.device.set_log_script({LogStep::eof()}); },
       "the Vantle dropped the log without a word"},
      {"the pairing is refused", "update", "com.example.web",
       [](AskWorld& w) { w.device.set_tokens({"another-token"}); },
       "The Vantle no longer accepts this computer. Pair again. — the Vantle said: token revoked"},
  };
  for (const Case& c : cases) {
    AskWorld w;
    // Calling an empty std::function throws, so the cases without a preparation are passed over.
    if (c.prepare) c.prepare(w);
    w.list({ask_json("a1", c.purpose, c.package, {"01HVANTLE"}, 20'000)});
    w.poll();
    const std::string line = fmt::format("{} ask for {} not looked for on Test Vantle: {}",
                                         c.purpose, c.package, c.reason);
    // The ask still has 20 s to run, so a line within 5 s shows that the reason is given when it
    // is met and not at the deadline.
    EXPECT_TRUE(w.host->wait_for("log:" + line, 1, 5s)) << c.name << "\n"
                                                        << ::testing::PrintToString(w.ask_lines());
    EXPECT_TRUE(w.answers("a1").empty()) << c.name;
  }
}

TEST(Asks, AFeedbackAskWaitsForTheOneListenerSlot) {
  AskWorld w;
  const std::string_view marker = "[Quorvel] feedback-check ";
  // The first ask's line comes 300 ms late so that it still holds the slot when the second ask
  // arrives.
  w.device.set_log_script({LogStep::wait(300ms), check_in("Quorvel", marker)});
  w.other.set_log_script({check_in("Quorvel", marker)});
  w.accept_answers("f1");
  w.accept_answers("f2");
  w.list({ask_json("f1", "feedback", "com.example.native", {"01HVANTLE"}, 20'000)});
  w.poll();
  // The first ask must be listening before the second is listed, or either of them could get the
  // slot and the order checked below would be chance.
  ASSERT_TRUE(w.sessions_open(w.device, 1));
  w.list({ask_json("f2", "feedback", "com.example.native", {"01HOTHER"}, 20'000)});
  w.poll();
  ASSERT_TRUE(w.host->wait_for("log:feedback ask for com.example.native answered", 2));
  // The second ask's line was there at once, yet it was heard only after the first answer.
  EXPECT_EQ(w.ask_lines(),
            (std::vector<std::string>{
                "feedback ask for com.example.native answered: it was asked from Test Vantle",
                "feedback ask for com.example.native answered: it was asked from Other Vantle"}));
  std::vector<std::string> answered;
  // The order of the requests proves the turn-taking at the cloud, apart from the order of the log
  // lines.
  for (const auto& r : w.cloud.requests())
    if (r.method == "POST") answered.push_back(r.path);
  EXPECT_EQ(answered, (std::vector<std::string>{"/v1/desktop/update-rings/f1",
                                                "/v1/desktop/update-rings/f2"}));
}

TEST(Asks, AFeedbackAskWhoseDeadlineComesWhileAnotherListensIsNotLookedFor) {
  AskWorld w;
  // No line is scripted for this log and the ask lasts 20 s, so it keeps the slot past the short
  // ask's deadline.
  w.list({ask_json("long", "feedback", "com.example.native", {"01HVANTLE"}, 20'000)});
  w.poll();
  ASSERT_TRUE(w.sessions_open(w.device, 1));
  // 2000 ms less the 1500 kept back leaves half a second to wait for the slot.
  w.list({ask_json("short", "feedback", "com.example.native", {"01HOTHER"}, 1500 + 500)});
  w.poll();
  ASSERT_TRUE(w.host->wait_for("log:feedback ask for com.example.native not looked for", 1, 5s));
  EXPECT_EQ(w.ask_lines(),
            std::vector<std::string>{"feedback ask for com.example.native not looked for on Other "
                                     "Vantle: another feedback ask was being listened to until "
                                     "the ask ended"});
  // The permit comes before the connection: an ask that does not get one opens no log.
  EXPECT_TRUE(w.other.log_sessions().empty());

  // Cancelled while listening: nothing is said, and the log is closed.
  w.cancel("long");
  ASSERT_TRUE(w.device.wait_for_log_sessions(1, 3s));
  EXPECT_TRUE(w.device.log_sessions()[0].client_close_received);
  // A cancelled listener has to give its permit back, or every later feedback ask would wait until
  // its deadline.
  ASSERT_TRUE(wait_until([&] { return w.agent->rings->feedbackPermits.available() == 1; }));
  EXPECT_EQ(w.ask_lines().size(), 1u);
}

TEST(Asks, AFourthLogWaitsForOneOfThreeListeners) {
  AskWorld w;
  // Update and feedback asks share the three places, and the places are counted over both Vantles
  // together: two logs here are on one and the third on the other.
  w.list({ask_json("a1", "update", "com.example.web", {"01HVANTLE"}, 20'000),
          ask_json("a2", "update", "com.example.web", {"01HVANTLE"}, 20'000),
          ask_json("a3", "feedback", "com.example.native", {"01HOTHER"}, 20'000)});
  w.poll();
  ASSERT_TRUE(w.sessions_open(w.device, 2));
  ASSERT_TRUE(w.sessions_open(w.other, 1));
  // This ask goes to the Vantle with a single open log and still has to wait, which shows that the
  // limit is not one per Vantle.
  w.list({ask_json("a4", "update", "com.example.web", {"01HOTHER"}, 1500 + 500)});
  w.poll();
  ASSERT_TRUE(w.host->wait_for("log:update ask for com.example.web not looked for", 1, 5s));
  EXPECT_EQ(w.ask_lines(),
            std::vector<std::string>{"update ask for com.example.web not looked for on Other "
                                     "Vantle: 3 other logs were being listened to until the ask "
                                     "ended"});
  for (const char* id : {"a1", "a2", "a3"}) w.cancel(id);
  // All three permits must be back after the cancels, and the count of lines below shows that the
  // cancels were silent.
  ASSERT_TRUE(wait_until([&] { return w.agent->rings->logPermits.available() == 3; }));
  EXPECT_EQ(w.ask_lines().size(), 1u);
}

TEST(Asks, TheAnswersFailures) {
  AskWorld w;
  w.device.set_log_script({check_in("VantleWebApp:web1")});
  // A 409 saying that somebody else answered is an outcome, not an error to try again, and its
  // code goes into the log line.
  w.cloud.route_authorised("POST", std::string(kAsks) + "/taken",
                           testing::cloud_error(409, "ring_answered", "Someone else answered."));
  w.list({ask_json("taken", "update", "com.example.web", {"01HVANTLE"}, 20'000)});
  w.poll();
  ASSERT_TRUE(w.host->wait_for("log:update ask for com.example.web seen on Test Vantle", 1, 5s));
  EXPECT_EQ(w.ask_lines(), std::vector<std::string>{
                               "update ask for com.example.web seen on Test Vantle, and needed no "
                               "answer from here (ring_answered)"});

  // The cloud not reached: tried once more at once, and then given up.
  w.host->clear();
  w.cloud.route("POST", std::string(kAsks) + "/lost", ScriptedAnswer::close_no_answer());
  w.list({ask_json("lost", "update", "com.example.web", {"01HVANTLE"}, 20'000)});
  w.poll();
  ASSERT_TRUE(w.host->wait_for("log:update ask for com.example.web seen on Test Vantle", 1, 5s));
  // The first try and one more. A refusal such as the 409 above came with an answer; here the
  // connection closed without one.
  EXPECT_EQ(w.answers("lost").size(), 2u);
  ASSERT_EQ(w.ask_lines().size(), 1u);
  // Only the start is compared, because the text in the brackets gives the network's own reason.
  EXPECT_TRUE(w.ask_lines()[0].starts_with(
      "update ask for com.example.web seen on Test Vantle, and the answer did not go: Quorvel "
      "could not be reached ("))
      << w.ask_lines()[0];
}

TEST(AskList, FailuresAreLoggedOncePerTextAndTheCloudsHoldsAreKept) {
  AskWorld w;
  const auto requests = [&] { return w.cloud.count("GET", kAsks); };
  // The time before which polls send nothing, or empty when there is no hold.
  const auto hold = [&] {
    return w.agent->rings->state.with([](agent::RingsState& s) { return s.notBefore; });
  };
  const auto lift = [&] {
    w.agent->rings->state.with([](agent::RingsState& s) { s.notBefore.reset(); });
  };

  w.cloud.route("GET", kAsks, testing::cloud_error(429, "slow_down", "Too many."));
  // The hold is set at some moment inside the poll, so clock readings on both sides of it bound
  // the 60 s without needing the exact time.
  const auto before = agent::Clock::now();
  w.poll();
  ASSERT_TRUE(hold());
  EXPECT_GE(*hold(), before + 60s);
  EXPECT_LE(*hold(), agent::Clock::now() + 60s);
  // A poke does not shorten a hold: the poll after it sends nothing and the count stays at one.
  w.agent->poke_sync_loops();
  w.poll();
  EXPECT_EQ(requests(), 1u);

  // Clears the hold by hand, which stands in for waiting out the minute.
  lift();
  w.cloud.route("GET", kAsks, testing::cloud_error(404, "not_found", "No such thing."));
  w.poll();
  // A 404 holds the polls ten times longer than the 429 did.
  EXPECT_GE(*hold(), before + 600s);

  lift();
  w.cloud.route("GET", kAsks, testing::cloud_error(500, "down", "Down."));
  w.poll();
  // The same failure again: this poll is sent, since a 500 sets no hold, but its text is not
  // logged a second time.
  w.poll();
  EXPECT_FALSE(hold());
  // A list that is read well makes the next failure news again, which is why "Down." appears twice
  // in the log below.
  w.list({});
  w.poll();
  w.cloud.route("GET", kAsks, testing::cloud_error(500, "down", "Down."));
  w.poll();
  // One item without its fields spoils the whole answer, and the failure names the first field
  // missed.
  w.cloud.route("GET", kAsks, ScriptedAnswer::json(200, R"({"items":[{"ask":"a"}]})"));
  w.poll();
  // One for the 429, one for the 404, two for the first 500s, one for the empty list, one for the
  // later 500 and one for the broken item. The poll under the hold is not among them.
  EXPECT_EQ(requests(), 7u);
  EXPECT_EQ(
      w.host->logs(),
      (std::vector<std::string>{
          "update and feedback asks not read: Too many.",
          "update and feedback asks not read: No such thing.",
          "update and feedback asks not read: Down.", "update and feedback asks not read: Down.",
          "update and feedback asks not read: Quorvel answered 200 with something "
          "unexpected (missing field `appId`)."}));

  // Without a desktop id nothing is asked at all.
  w.agent->state.with([](agent::AgentState& s) { s.desktop_id.reset(); });
  w.poll();
  EXPECT_EQ(requests(), 7u);
}

TEST(AskTask, StartedOnceWokenByPokesAndEndsWithTheAgent) {
  AskWorld w;
  w.list({});
  // Starting is repeated on purpose: later calls must leave the one task alone, or the exact
  // request counts below would not hold.
  for (int i = 0; i < 3; ++i) agent::start_rings_task(w.agent);
  EXPECT_TRUE(w.agent->rings_started.load());
  w.agent->poke_sync_loops();
  ASSERT_TRUE(wait_until([&] { return w.cloud.count("GET", kAsks) == 1; }));
  // Pokes during the pause collapse into one more poll.
  w.agent->poke_sync_loops();
  w.agent->poke_sync_loops();
  ASSERT_TRUE(wait_until([&] { return w.cloud.count("GET", kAsks) == 2; }));
  // Six pauses of 50 ms go by without a request, so the end of a pause does not start a poll by
  // itself; it takes a poke.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(w.cloud.count("GET", kAsks), 2u);

  // The task holds the Rings and only a weak handle of the agent.
  const agent::RingsPtr rings = w.agent->rings;
  w.agent.reset();
  // A count of one means that the agent and the task have both let go and just this copy is left.
  // A task holding the agent strongly would keep the count up.
  EXPECT_TRUE(wait_until([&] { return rings.use_count() == 1; }));
}

}  // namespace
}  // namespace quorvel::agent_test
