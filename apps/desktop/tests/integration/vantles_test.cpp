// The game and pairing commands in one process, through the command table, against the fake
// cloud and the fake Vantle: pairing by code and by approval and each way a pairing fails, the
// known list, the games of a Vantle and the actions on one, and forgetting a Vantle.
#include <fmt/format.h>

#include "agent/state.hpp"
#include "commands/pairing.hpp"
#include "commands_fixture.hpp"
#include "run.hpp"
#include "vantle/known.hpp"

namespace quorvel::app {
namespace {

using it::Commands;
using testing::FakeVantleApp;
using testing::ScriptedAnswer;

// Fixture that adds readers for the traces a command can leave: the known list on disk, the token
// in the secret store, the requests the fake Vantle received and the agent's poke count. Tests
// compare these before and after a call, so a command that answers correctly but leaves the wrong
// state still fails.
class Vantles : public Commands {
 protected:
  std::filesystem::path known_file() const { return root_ / "data" / "vantles.json"; }
  // Loads the file afresh on each call, so a check sees what a command saved and not what it
  // merely holds in memory.
  std::vector<vantle::KnownVantle> known() const {
    return vantle::load_known_vantles(known_file());
  }
  // Tokens are kept under the Vantle's fingerprint, not its cloud id. A failed read is folded into
  // "no token", so an empty result here does not tell the two apart.
  std::optional<std::string> token() const {
    return store_->get("vantle-token." + world_.fingerprint).value_or(std::nullopt);
  }
  // Counts exact matches of method and path over the requests recorded so far. It is a running
  // total, so a test that sends several in a loop takes the count first and expects before + 1.
  std::size_t device_count(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : world_.device.requests()) n += r.method == method && r.path == path;
    return n;
  }
  // Both ids are the cloud's. The Vantle's own id for the same game, such as x1, is left for the
  // command to find.
  nlohmann::json game_args() const {
    return {{"vantleId", e2e::kVantleId}, {"appId", e2e::kAppId}};
  }
  // The counter is cumulative and is read through the state's accessor, so tests look at the
  // difference and not at the value.
  std::uint64_t pokes() const {
    return native_->agent->state.with([](agent::AgentState& s) { return s.poke_count; });
  }
  // The base set-up runs first because the removal uses its store and world. Removing the token
  // makes each test start unpaired; the result is dropped because having no token to remove is
  // fine here.
  void SetUp() override {
    Commands::SetUp();
    (void)store_->remove("vantle-token." + world_.fingerprint);
  }
};

// Builds an error with exactly these two keys. The tests compare whole objects, so an answer that
// also carried httpStatus or vantleMessage would not equal it.
nlohmann::json err(std::string code, std::string message) {
  return {{"code", std::move(code)}, {"message", std::move(message)}};
}

// ---- pairing ------------------------------------------------------------------------------------

TEST_F(Vantles, PairingByCodeStoresTheTokenRemembersAndSyncsTheVantle) {
  // The session is what lets the pairing reach the cloud. Without one the pairing still succeeds,
  // but vantleId stays null, as the next test shows.
  world_.store_session(*store_);
  world_.route_all(e2e::job_items({}));
  world_.device.set_pairing_code("123456");
  const auto pokes_before = pokes();
  // The blanks around the address are deliberate: the view must give it back trimmed, as the check
  // on here.address shows.
  auto answer = call("qv_pair_code",
                     {{"address", " " + world_.device.address_text() + " "}, {"code", "123456"}});
  // An assertion rather than an expectation, because reading "ok" from an error answer would only
  // yield nulls and a string of misleading failures.
  ASSERT_TRUE(answer.contains("ok")) << answer.dump() << log_text();
  const auto& view = answer["ok"];
  EXPECT_EQ(view["vantleId"], e2e::kVantleId) << "the sync gave the cloud's id";
  EXPECT_EQ(view["fingerprint"], world_.fingerprint);
  EXPECT_EQ(view["name"], "Test Vantle");
  EXPECT_EQ(view["here"]["paired"], true);
  EXPECT_EQ(view["here"]["reachable"], true);
  EXPECT_EQ(view["here"]["address"], world_.device.address_text());

  auto pair = world_.device.last_request("POST", "/v1/pair");
  ASSERT_TRUE(pair);
  // Parsed as ordered_json to keep the order in which the keys were sent. Plain json sorts its
  // keys, and clientId sorts before code and label, so the check on the first key could pass
  // whatever their order was.
  auto body = nlohmann::ordered_json::parse(pair->body);
  EXPECT_EQ(body.begin().key(), "clientId");
  EXPECT_EQ(body["code"], "123456");
  EXPECT_EQ(body["label"], "Quorvel");
  // The pairing request is what obtains the token, so it must go out without one.
  EXPECT_FALSE(pair->has_header("Authorization"));
  EXPECT_EQ(token(), std::string(testing::kFakeVantlePairedToken));
  ASSERT_EQ(known().size(), 1u);
  EXPECT_EQ(known()[0].vantleId, std::string(e2e::kVantleId));
  EXPECT_EQ(world_.cloud.count("PUT", world_.sync_path()), 1u);
  EXPECT_TRUE(logged("paired with Test Vantle by its code", "vantles")) << log_text();
  EXPECT_EQ(pokes(), pokes_before + 1) << "the agent is poked once";
  // The token goes to the secret store and must not appear in the log, even though the pairing
  // itself is logged.
  EXPECT_EQ(log_text().find(std::string(testing::kFakeVantlePairedToken)), std::string::npos);
}

// No session is stored, so there is no sync to supply a cloud id. The token must be kept all the
// same, because the Vantle has already accepted this computer.
TEST_F(Vantles, APairingWhileNobodyIsSignedInStillPairs) {
  auto answer =
      call("qv_pair_code", {{"address", world_.device.address_text()}, {"code", "000000"}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_TRUE(answer["ok"]["vantleId"].is_null());
  EXPECT_EQ(answer["ok"]["here"]["paired"], true);
  EXPECT_EQ(token(), std::string(testing::kFakeVantlePairedToken));
  EXPECT_TRUE(
      logged("paired with Test Vantle by its code; nobody is signed in, so no account was told",
             "vantles"))
      << log_text();
}

// Each case breaks the pairing in one way and expects the full error object. After a failure there
// must be no token, no known entry and no poke, so a half-finished pairing shows up whatever error
// was returned.
TEST_F(Vantles, EachWayAPairingFailsReachesThePageAsItsError) {
  const std::string at = world_.device.address_text();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    nlohmann::json expected;
  };
  // The returned function copies the answer because it runs later, in the loop, when this
  // parameter no longer exists. Capturing it by reference would dangle.
  auto script_pair = [&](ScriptedAnswer answer) {
    return [this, answer] { world_.device.script("POST", "/v1/pair", answer); };
  };
  // Status alone does not decide the code: a 409 for a closed window becomes not_pairing, while a
  // 409 saying "busy" becomes pair_refused. The 408 has an empty body, so no vantleMessage is
  // expected. A 200 is not enough either: a token of two blanks, a number, or a body that is not
  // JSON each count as no token.
  const std::vector<Case> cases{
      {"wrong code",
       [&] { world_.device.set_pairing_code("654321"); },
       {{"code", "pair_refused"},
        {"message", "The Vantle refused to pair (HTTP 403): wrong code"},
        {"vantleMessage", "wrong code"},
        {"httpStatus", 403}}},
      {"window closed",
       [&] { world_.device.set_pairing_window_open(false); },
       {{"code", "not_pairing"},
        {"message", "The pairing window is not open on the Vantle."},
        {"vantleMessage", "the pairing window is not open"},
        {"httpStatus", 409}}},
      {"409 of another kind",
       script_pair(ScriptedAnswer::json(409, R"({"error":"busy","message":"busy"})")),
       {{"code", "pair_refused"},
        {"message", "The Vantle refused to pair (HTTP 409): busy"},
        {"vantleMessage", "busy"},
        {"httpStatus", 409}}},
      {"408",
       script_pair(ScriptedAnswer::json(408, "")),
       {{"code", "pair_timeout"},
        {"message",
         "Nobody approved the request in time. The prompt on the Vantle can be dismissed."},
        {"httpStatus", 408}}},
      {"blank token", script_pair(ScriptedAnswer::json(200, R"({"token":"  "})")),
       err("error", "The Vantle approved the pairing without returning a token.")},
      {"token not a string", script_pair(ScriptedAnswer::json(200, R"({"token":5})")),
       err("error", "The Vantle approved the pairing without returning a token.")},
      {"not JSON", script_pair(ScriptedAnswer::text(200, "token")),
       err("error", "The Vantle approved the pairing without returning a token.")},
  };
  // The fake is shared by the cases, so scripts, code and window are put back before arrange runs.
  // Otherwise the closed window of the second case would decide the ones after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.device.clear_scripts();
    world_.device.set_pairing_code(std::nullopt);
    world_.device.set_pairing_window_open(true);
    c.arrange();
    const auto pokes_before = pokes();
    auto answer = call("qv_pair_code", {{"address", at}, {"code", "123456"}});
    // Compares the whole object, so a field too many fails as surely as a wrong message. Had the
    // call succeeded, "err" would read as null and fail here too.
    EXPECT_EQ(answer["err"], c.expected) << answer.dump();
    EXPECT_FALSE(token());
    EXPECT_TRUE(known().empty());
    EXPECT_EQ(pokes(), pokes_before);
  }
  // Checked once after the loop, as the log covers all the cases together.
  EXPECT_FALSE(logged("paired with", "vantles"));
}

TEST_F(Vantles, AnAddressIsCheckedAndProbedBeforeAnyPairingRequest) {
  // This one answers the probe properly but gives neither name nor model, which the known list
  // needs in order to remember it.
  testing::FakeVantle nameless({.info = {{"apps"}, std::nullopt, std::nullopt, std::nullopt}});
  testing::FakeVantle other;
  // Valid JSON that does not describe a Vantle, so the probe must judge the content and not just
  // that something answered.
  other.set_info_body(R"({"hello":"world"})");
  struct Case {
    std::string address;
    nlohmann::json expected;
  };
  // The cases run in the order of the checks. The first three are turned down for how the address
  // is written, the fourth because nothing listens on that port, and the last two after an answer
  // came back.
  const std::vector<Case> cases{
      {"192.0.2.1:8843",
       err("invalid_args",
           "A Vantle is on your own network: enter an address like 192.168.0.189, or a name "
           "ending .local.")},
      {"https://192.168.0.9",
       err("invalid_args", "A Vantle's address is plain http — there is no https on it.")},
      {"vantle.example.com",
       err("invalid_args",
           "A Vantle answers only to an IP address or a name ending .local, such as "
           "192.168.0.189.")},
      {"127.0.0.1:1", err("vantle_unreachable", "Nothing answered at 127.0.0.1:1.")},
      {other.address_text(), err("not_a_vantle", "Something answered at " + other.address_text() +
                                                     ", and it was not a Vantle.")},
      {nameless.address_text(),
       err("error",
           "That Vantle reports neither a name nor a model, so this computer cannot remember "
           "it.")},
  };
  // Pairing by code and pairing by approval must give the same error for the same address, so
  // neither may skip a check the other makes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(call("qv_pair_code", {{"address", c.address}, {"code", "123456"}})["err"],
              c.expected);
    EXPECT_EQ(call("qv_pair", {{"address", c.address}})["err"], c.expected);
  }
  // Both fakes were reached by the probe, so they would have recorded a pairing request on either
  // path. None may arrive: the probe has to pass first.
  for (auto* device : {&nameless, &other}) {
    EXPECT_FALSE(device->last_request("POST", "/v1/pair"));
    EXPECT_FALSE(device->last_request("POST", "/v1/pair/request"));
  }
  EXPECT_TRUE(known().empty());
}

TEST_F(Vantles, ApprovalPairingTriesTheTokenItHoldsFirst) {
  const std::string at = world_.device.address_text();
  // Accepted: no pairing request, and the pairing still finishes.
  ASSERT_TRUE(store_->set("vantle-token." + world_.fingerprint, "test-token"));
  // The token put in the store is one the fake accepts, so this first part covers the path on
  // which nobody has to approve anything.
  const auto pokes_before = pokes();
  auto answer = call("qv_pair", {{"address", at}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["here"]["paired"], true);
  // Zero requests proves the held token was used. The poke and the log line below show that the
  // closing steps of a pairing run even though no new token was issued.
  EXPECT_EQ(device_count("POST", "/v1/pair/request"), 0u);
  EXPECT_EQ(token(), "test-token");
  EXPECT_EQ(pokes(), pokes_before + 1);
  EXPECT_TRUE(logged("paired with Test Vantle; nobody is signed in", "vantles")) << log_text();

  // Refused with 401, answered 500, or not answered: the owner is asked.
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  // The held token is tried with GET /v1/apps. A clear refusal, a server error and a dropped
  // connection all lead to a fresh request, so a token that could not be confirmed does not block
  // pairing again.
  const std::vector<Case> cases{
      {"401", [&] { world_.device.set_tokens({}); }},
      {"500", [&] { world_.device.script("GET", "/v1/apps", ScriptedAnswer::json(500, "{}")); }},
      {"no answer",
       [&] { world_.device.script("GET", "/v1/apps", ScriptedAnswer::close_no_answer()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.device.clear_scripts();
    // Restored before arrange, because the 401 case works by emptying this list.
    world_.device.set_tokens({"test-token"});
    // A separate token for each case, such as approved-401, so the last check proves that the
    // stored token came from this approval and not from an earlier case.
    world_.device.set_pair_token(std::string("approved-") + c.name);
    // The previous case replaced the stored token with its approved one, so the old token is put
    // back to be tried again.
    ASSERT_TRUE(store_->set("vantle-token." + world_.fingerprint, "test-token"));
    c.arrange();
    const auto before = device_count("POST", "/v1/pair/request");
    auto paired = call("qv_pair", {{"address", at}});
    ASSERT_TRUE(paired.contains("ok")) << paired.dump();
    EXPECT_EQ(device_count("POST", "/v1/pair/request"), before + 1);
    auto request = world_.device.last_request("POST", "/v1/pair/request");
    EXPECT_EQ(nlohmann::json::parse(request->body)["clientName"], "Quorvel");
    EXPECT_EQ(token(), std::string("approved-") + c.name);
  }
  world_.device.clear_scripts();
  // With the window closed and no token held, the command has nothing to try first and goes on to
  // the request, which is turned down.
  world_.device.set_pairing_window_open(false);
  (void)store_->remove("vantle-token." + world_.fingerprint);
  EXPECT_EQ(call("qv_pair", {{"address", at}})["err"]["code"], "not_pairing");
}

TEST_F(Vantles, TheKnownListIsCheckedOnTheNetwork) {
  // With nothing known the answer holds an empty array, not null, so the page can walk it without
  // a special case.
  EXPECT_EQ(call("qv_vantles")["ok"], (nlohmann::json{{"items", nlohmann::json::array()}}));
  // Writes the entry to disk after the command has already run once. The next call must find it,
  // so the list cannot be kept from the first answer.
  world_.store_paired_vantle(root_ / "data", *store_);
  auto listed = call("qv_vantles", 5)["ok"]["items"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["vantleId"], e2e::kVantleId);
  EXPECT_EQ(listed[0]["here"]["paired"], true);
  EXPECT_EQ(listed[0]["here"]["reachable"], true);
  // The token is still in the store but the Vantle now accepts none. The paired flag must follow
  // the Vantle's answer and not the mere presence of a token.
  world_.device.set_tokens({});
  EXPECT_EQ(call("qv_vantles")["ok"]["items"][0]["here"]["paired"], false)
      << "a token the Vantle refuses with 401";
}

// ---- games --------------------------------------------------------------------------------------

TEST_F(Vantles, TheGamesOfAVantleAreItsLibraryGames) {
  world_.store_session(*store_);
  world_.store_paired_vantle(root_ / "data", *store_);
  world_.route_all(e2e::job_items({}));
  struct Case {
    const char* name;
    std::vector<FakeVantleApp> apps;
    nlohmann::json items;
  };
  // Games are matched by package name: x1 has the library's package and comes back under the
  // cloud's appId, while x9 is dropped. A version the Vantle does not report must be an explicit
  // null, because an absent key would not compare equal.
  const std::vector<Case> cases{
      {"a library game and another",
       {{"x9", "Other", "com.other.game", std::nullopt, "2.0", 3, false},
        {"x1", "Game One", "com.example.game", std::nullopt, "1.0", 7, false}},
       {{{"appId", e2e::kAppId}, {"versionCode", 7}, {"versionName", "1.0"}}}},
      {"no version",
       {{"x1", "Game One", "com.example.game", std::nullopt, std::nullopt, std::nullopt, false}},
       {{{"appId", e2e::kAppId}, {"versionCode", nullptr}, {"versionName", nullptr}}}},
      {"none of the library", {}, nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.device.set_apps(c.apps);
    auto answer = call("qv_vantle_apps", {{"vantleId", e2e::kVantleId}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["vantleId"], e2e::kVantleId);
    EXPECT_GT(answer["ok"]["readAt"].get<std::int64_t>(), 1700000000000);
    EXPECT_EQ(answer["ok"]["items"], c.items);
  }
  // Three calls were made and one registration is expected, so later calls must not register the
  // desktop again.
  EXPECT_EQ(world_.cloud.count("PUT", "/v1/desktop"), 1u) << "the desktop registered first";
  // Replaces the working sync route with a failing one. The Vantle itself still answers, yet the
  // command must report the cloud's failure instead of giving a list.
  world_.cloud.route_authorised("PUT", world_.sync_path(),
                                testing::cloud_error(500, "boom", "Boom."));
  EXPECT_EQ(call("qv_vantle_apps", {{"vantleId", e2e::kVantleId}})["err"]["code"],
            "api_unreachable");
}

TEST_F(Vantles, LaunchAndStopGoToTheVantlesOwnIdForTheGame) {
  world_.store_session(*store_);
  world_.store_paired_vantle(root_ / "data", *store_);
  world_.route_all(e2e::job_items({}));
  // The command receives the cloud's appId and must turn it into x1 through the package name
  // before it can build the request path.
  world_.device.set_apps({{"x1", "Game One", "com.example.game", std::nullopt, "1.0", 7, false}});
  for (const char* action : {"launch", "stop"}) {
    SCOPED_TRACE(action);
    auto answer = call(std::string("qv_") + action, game_args());
    // The whole answer is compared, so success is exactly an "ok" of null with nothing beside it.
    EXPECT_EQ(answer, (nlohmann::json{{"ok", nullptr}})) << answer.dump();
    auto sent = world_.device.last_request("POST", std::string("/v1/apps/x1/") + action);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->header("Authorization"), "Bearer test-token");
    // The POST has no body and must still state its length, as zero.
    EXPECT_EQ(sent->header("Content-Length"), "0");
  }

  struct Case {
    const char* name;
    std::function<void()> arrange;
    nlohmann::json args;
    nlohmann::json expected;
  };
  // Well formed but not in the known list, so it passes the argument check and fails at the
  // lookup. The bad app id case stops one step earlier.
  const std::string other_vantle = "01HX000000000000000000VAN2";
  // An error from the Vantle keeps its own words in vantleMessage and its status in httpStatus.
  // The last three cases are decided by this computer, so they carry only a code and a message.
  const std::vector<Case> cases{
      {"refused",
       [&] {
         world_.device.script("POST", "/v1/apps/x1/launch",
                              ScriptedAnswer::json(500, R"({"message":"busy"})"));
       },
       game_args(),
       {{"code", "vantle_refused"},
        {"message", "The Vantle refused."},
        {"vantleMessage", "busy"},
        {"httpStatus", 500}}},
      {"token revoked",
       [&] { world_.device.set_tokens({}); },
       game_args(),
       {{"code", "vantle_unauthorized"},
        {"message", "The Vantle no longer accepts this computer. Pair again."},
        {"vantleMessage", "token revoked"},
        {"httpStatus", 401}}},
      {"not on the Vantle", [&] { world_.device.set_apps({}); }, game_args(),
       err("not_installed", "That game is not on that Vantle.")},
      {"an unknown Vantle",
       [] {},
       {{"vantleId", other_vantle}, {"appId", e2e::kAppId}},
       err("vantle_unknown", "This computer does not know that Vantle.")},
      {"a bad app id",
       [] {},
       {{"vantleId", e2e::kVantleId}, {"appId", "nope"}},
       err("invalid_args", "That request was not understood: appId must be a ULID.")},
  };
  // Tokens and games are reset each time because two of the cases empty them. Left empty, they
  // would hide the error the next case is after.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.device.clear_scripts();
    world_.device.set_tokens({"test-token"});
    world_.device.set_apps({{"x1", "Game One", "com.example.game", std::nullopt, "1.0", 7, false}});
    c.arrange();
    EXPECT_EQ(call("qv_launch", c.args)["err"], c.expected);
  }
  // An id the Vantle's router would read as a path step goes encoded, as one segment.
  world_.device.clear_scripts();
  // Sent as it stands, the path /v1/apps/../stop could be folded to /v1/stop and miss the game.
  // Each dot must therefore go out as %2E. The tokens still hold from the last reset, since the
  // final case changes nothing.
  world_.device.set_apps_body(R"([{"id":"..","packageName":"com.example.game"}])");
  EXPECT_EQ(call("qv_stop", game_args()), (nlohmann::json{{"ok", nullptr}}));
  EXPECT_TRUE(world_.device.last_request("POST", "/v1/apps/%2E%2E/stop"));
}

TEST_F(Vantles, DestructiveCommandsAskFirstAndDoNothingWhenDeclined) {
  world_.store_session(*store_);
  world_.store_paired_vantle(root_ / "data", *store_);
  world_.route_all(e2e::job_items({}));
  // Marks a confirmation as already open, so the commands below come back as declined without
  // anyone having to answer a dialog.
  app_->state<Shell>()->confirmation_open.store(1);
  const nlohmann::json declined{{"code", "declined"}, {"message", "Cancelled."}};
  EXPECT_EQ(call("qv_remove", game_args())["err"], declined);
  EXPECT_EQ(call("qv_unpair", {{"vantleId", e2e::kVantleId}})["err"], declined);
  auto install = game_args();
  // Installing is destructive only when it removes the old game first, so this flag is what brings
  // the install under the same question.
  install["removeFirst"] = true;
  EXPECT_EQ(call("qv_install", install)["err"], declined) << "with both names found";
  // A malformed id is reported as such even while another dialog is open, so arguments are checked
  // before the question is asked.
  EXPECT_EQ(call("qv_unpair", {{"vantleId", "x"}})["err"]["message"],
            "That request was not understood: vantleId must be a ULID.");
  EXPECT_EQ(device_count("DELETE", "/v1/apps/x1"), 0u);
  EXPECT_EQ(token(), std::string(testing::kFakeVantleToken));
  EXPECT_EQ(known().size(), 1u);
  EXPECT_FALSE(logged("a game was removed", "vantles"));
  // A declined command must not clear or raise a count it did not take, or the dialog that is
  // really open would lose its hold.
  EXPECT_EQ(app_->state<Shell>()->confirmation_open.load(), 1) << "the other dialog keeps it";
}

// ---- forgetting ---------------------------------------------------------------------------------

// A token that cannot be deleted keeps the entries, so that the page still shows the Vantle and
// can try again.
TEST_F(Vantles, ForgettingRemovesTheTokenThenTheEntries) {
  const std::string fp = world_.fingerprint;
  // Shares the fingerprint with the main entry but has another name and cloud id. Forgetting goes
  // by fingerprint, so both entries must leave together.
  vantle::KnownVantle twin{fp,
                           "Den",
                           std::nullopt,
                           std::nullopt,
                           std::nullopt,
                           std::nullopt,
                           "01HX000000000000000000VAN2"};
  // An unrelated Vantle whose entry and token must survive each case.
  vantle::KnownVantle other{std::string(64, 'b'), "Other"};
  // Its fingerprint cannot form a valid secret name, so the token step fails before any entry is
  // touched.
  vantle::KnownVantle odd{"not-a-fingerprint", "Odd"};
  const auto backend =
      core::StoreError::backend(std::string(core::keychain_text::no_storage_access));
  // An empty error means the case must succeed.
  struct Case {
    const char* name;
    std::string fingerprint;
    bool store_fails;
    bool token_stored;
    std::optional<nlohmann::json> error;
  };
  // Having no token stored counts as success, so forgetting can be repeated. The other failures
  // come from the store: one from the keyring itself, one from a name it will not take.
  const std::vector<Case> cases{
      {"both entries and the token", fp, false, true, std::nullopt},
      {"no token stored", fp, false, false, std::nullopt},
      {"the keyring fails", fp, true, true,
       err("error", "The secret store failed: the keychain could not be opened.")},
      {"a fingerprint no token can have", odd.fingerprint, false, false,
       err("error", "That is not a name a secret can be kept under.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so the failure set up for one does not carry over to the next.
    auto secrets = std::make_shared<core::MemorySecretStore>();
    if (c.token_stored) secrets->put("vantle-token." + fp, "t");
    secrets->put("vantle-token." + other.fingerprint, "keep");
    if (c.store_fails) secrets->fail(core::MemorySecretStore::Op::remove, "", backend);
    vantle::KnownVantle entry{fp, "Test Vantle"};
    // Saved again each time because a successful case removes two of the four. The two entries
    // with the same fingerprint are kept apart in the list, so removing just the first match or a
    // neighbour would show.
    ASSERT_TRUE(vantle::save_known_vantles(known_file(), {entry, other, twin, odd}));
    // Called directly and not through the command table, so no confirmation stands in the way and
    // the store can be one that fails.
    auto forgotten = testing::run_sync(forget_vantle(secrets, native_->core->known, c.fingerprint));
    if (c.error) {
      ASSERT_FALSE(forgotten);
      EXPECT_EQ(c.error->at("code"), forgotten.error().code);
      EXPECT_EQ(c.error->at("message"), forgotten.error().message);
    } else {
      EXPECT_TRUE(forgotten);
    }
    std::vector<std::string> left;
    for (const auto& e : known()) left.push_back(e.fingerprint);
    if (c.error) {
      // All four entries remain, in their order. Had the entries been removed before the token,
      // the keyring case would leave two here and a token with no Vantle on the page to forget it
      // by.
      EXPECT_EQ(left, (std::vector<std::string>{fp, other.fingerprint, fp, odd.fingerprint}));
      if (c.token_stored) {
        EXPECT_EQ(secrets->peek("vantle-token." + fp), "t");
      }
    } else {
      // The odd entry stays as well: an invalid fingerprint matters only when it is the one being
      // forgotten.
      EXPECT_EQ(left, (std::vector<std::string>{other.fingerprint, odd.fingerprint}));
      EXPECT_FALSE(secrets->peek("vantle-token." + fp));
    }
    EXPECT_EQ(secrets->peek("vantle-token." + other.fingerprint), "keep");
  }
}

}  // namespace
}  // namespace quorvel::app
