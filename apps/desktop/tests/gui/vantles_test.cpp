// The game and pairing commands through the real command bridge, on the storefront page, with a
// real keyring: pairing by code and by approval and each way a pairing fails, the known list,
// the games of a Vantle, launch, stop, a removal declined and confirmed by key presses, and
// forgetting the Vantle (its token and its entry gone), with the page events on the way.
#include <fmt/format.h>

#include "keychain_store.hpp"
#include "page_commands.hpp"
#include "vantle/known.hpp"

namespace quorvel::gui {
namespace {

// Runs a script in the storefront page that sends commands over the bridge and reports each
// answer, then checks those reports against the fake device's requests, the keyring, the log and
// vantles.json. The fakes, the keyring and the route page have to be set up before start_program,
// because the script begins as soon as the page loads. In the first test the script awaits each
// command before sending the next, so an open dialog holds it until answer_dialog presses keys.
// Reports are told apart by kind and label, which lets the test wait for one step at a time.
class VantleCommands : public PageCommands {
 protected:
  // The program's data directory under the test root. The tests read vantles.json from it, so they
  // see what was written to disk and not only what the page was told.
  std::filesystem::path data() const { return root_ / "data" / "app.quorvel.desktop"; }
  // The steps share the kind "step", so the label picks the right one. The report's "answer" is
  // the command's envelope, holding either ok or err.
  std::optional<nlohmann::json> step(const std::string& label, Ms timeout = 30s) {
    return wait_kind("step", timeout, [&](const nlohmann::json& r) { return r["label"] == label; });
  }
  // Answers the dialog `title` once the page says it is asking for `label`.
  void answer_dialog(const std::string& label, const std::string& title, bool confirm) {
    // The page reports "asking" just before it sends the command, so the 20 seconds for the window
    // start after the earlier steps are done. A fatal failure here leaves this helper but not the
    // calling test.
    ASSERT_TRUE(wait_kind("asking", 30s, [&](const nlohmann::json& r) {
      return r["label"] == label;
    })) << log_text();
    auto dialog = wait_window(title, 20s);
    ASSERT_TRUE(dialog) << "no dialog for " << label;
    // The key presses go to the focused window, so the dialog needs the focus first.
    focus(*dialog);
    // Confirming takes Tab to move the focus and then Return; declining takes Escape alone.
    if (confirm) key("Tab");
    key(confirm ? "Return" : "Escape");
  }
  // Counts requests whose method and path both match exactly: a DELETE of /v1/apps/x1 does not
  // count towards a POST to /v1/apps/x1/launch.
  std::size_t device_count(const testing::FakeVantle& device, std::string_view method,
                           std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : device.requests()) n += r.method == method && r.path == path;
    return n;
  }
};

// The checks below follow the order of the script's steps. Several labels share the same command
// and arguments, such as remove-declined and removed, so the label is what ties an answer to its
// step.
TEST_F(VantleCommands, PairPlayRemoveAndForgetFromThePage) {
  if (!keyring_) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
  ASSERT_TRUE(x_display_open());
  // This store opens the same keyring as the program. The session goes in before the start so that
  // the program finds somebody signed in.
  core::KeychainStore keyring;
  world_.store_session(keyring);
  world_.route_all(e2e::job_items({}));
  // The code has to equal the one the script sends in its "paired" step.
  world_.device.set_pairing_code("123456");
  // The device knows the game as x1, which the request paths below carry, while the page's listing
  // names it by e2e::kAppId. The title is what the removal dialog shows.
  world_.device.set_apps({{"x1", "Game One", "com.example.game", std::nullopt, "1.0", 7, false}});
  // Both listeners are awaited before the first command, so the event caused by the pairing cannot
  // come before the page listens.
  secure_->set_route_page(
      "", ids_js() + fmt::format("const ADDR = '{}';\n", world_.device.address_text()) + R"JS(
    await Q.event.listen('qv:vantles', (e) => report({kind: 'vantles', payload: e.payload}));
    await Q.event.listen('qv:vantle_apps', (e) => report({kind: 'apps', payload: e.payload}));
    const game = {vantleId: V, appId: A};
    const steps = [
      ['paired', 'qv_pair_code', {address: ADDR, code: '123456'}],
      ['listed', 'qv_vantles', {}],
      ['games', 'qv_vantle_apps', {vantleId: V}],
      ['launched', 'qv_launch', game],
      ['stopped', 'qv_stop', game],
      ['remove-declined', 'qv_remove', game],
      ['removed', 'qv_remove', game],
      ['forgotten', 'qv_unpair', {vantleId: V}],
      ['forgotten-again', 'qv_unpair', {vantleId: V}],
      ['after', 'qv_vantles', {}],
    ];
    for (const [label, cmd, args] of steps) {
      report({kind: 'asking', label});
      report({kind: 'step', label, answer: await call(cmd, args)});
    }
  )JS");
  auto program = start_program();

  // This wait also covers the program's start and the page load, so it gets 40 seconds instead of
  // the usual 30.
  auto paired = step("paired", 40s);
  ASSERT_TRUE(paired) << log_text();
  // A reference into the report in paired, which must stay alive: the listing below is compared
  // with it.
  const auto& view = (*paired)["answer"]["ok"];
  EXPECT_EQ(view["vantleId"], e2e::kVantleId) << paired->dump();
  EXPECT_EQ(view["name"], "Test Vantle");
  EXPECT_EQ(view["here"]["paired"], true);
  const std::string entry = "vantle-token." + world_.fingerprint;
  // value_or turns a failed read into an absent entry, so either one fails the comparison with the
  // token.
  EXPECT_EQ(keyring.get(entry).value_or(std::nullopt),
            std::string(testing::kFakeVantlePairedToken));
  EXPECT_TRUE(wait_kind("vantles", 10s)) << "qv:vantles after the pairing";

  auto listed = step("listed");
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["answer"]["ok"]["items"].size(), 1u) << listed->dump();
  auto item = (*listed)["answer"]["ok"]["items"][0];
  EXPECT_GE(item["here"]["seenAt"], view["here"]["seenAt"]) << "seen again by the check";
  // Listing checks the device again and may move seenAt forward. Once the range is checked, the
  // earlier value is copied into item, so that the rest of the entry can be compared as a whole.
  item["here"]["seenAt"] = view["here"]["seenAt"];
  EXPECT_EQ(item, view);

  auto games = step("games");
  ASSERT_TRUE(games);
  // The whole array is compared, so a further field, such as the title the device knows, would
  // fail the test.
  EXPECT_EQ((*games)["answer"]["ok"]["items"],
            (nlohmann::json{{{"appId", e2e::kAppId}, {"versionCode", 7}, {"versionName", "1.0"}}}))
      << games->dump();
  // Neither command opens a dialog, so the script runs through both by itself and then waits at
  // the first removal.
  for (const char* label : {"launched", "stopped"}) {
    auto done = step(label);
    ASSERT_TRUE(done) << label;
    EXPECT_EQ((*done)["answer"], (nlohmann::json{{"ok", nullptr}})) << done->dump();
  }
  EXPECT_EQ(device_count(world_.device, "POST", "/v1/apps/x1/launch"), 1u);
  EXPECT_EQ(device_count(world_.device, "POST", "/v1/apps/x1/stop"), 1u);

  const nlohmann::json declined{{"err", {{"code", "declined"}, {"message", "Cancelled."}}}};
  answer_dialog("remove-declined", "Remove Game One from Test Vantle?", false);
  auto kept = step("remove-declined");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["answer"], declined);
  // A declined removal must not reach the device at all.
  EXPECT_EQ(device_count(world_.device, "DELETE", "/v1/apps/x1"), 0u);

  // The sync after the removal fails; the removal stands and the page is still told.
  world_.cloud.route_authorised("PUT", world_.sync_path(),
                                testing::cloud_error(500, "boom", "Boom."));
  // Earlier steps may have synced already, so the count is taken as a base. The second removal is
  // still waiting for its dialog, so its own sync cannot be in it.
  const auto syncs = world_.cloud.count("PUT", world_.sync_path());
  answer_dialog("removed", "Remove Game One from Test Vantle?", true);
  auto removed = step("removed");
  ASSERT_TRUE(removed) << log_text();
  EXPECT_EQ((*removed)["answer"], (nlohmann::json{{"ok", nullptr}})) << removed->dump();
  EXPECT_EQ(device_count(world_.device, "DELETE", "/v1/apps/x1"), 1u);
  // The fake counts the request although it answers 500, so one more than the base means a single
  // attempt.
  EXPECT_EQ(world_.cloud.count("PUT", world_.sync_path()), syncs + 1);
  auto apps_event = wait_kind("apps", 10s);
  ASSERT_TRUE(apps_event);
  // The payload names the Vantle but not the game, so a page has to ask for the list again.
  EXPECT_EQ((*apps_event)["payload"], (nlohmann::json{{"vantleId", e2e::kVantleId}}));

  answer_dialog("forgotten", "Forget Test Vantle on this computer?", true);
  auto forgotten = step("forgotten");
  ASSERT_TRUE(forgotten) << log_text();
  EXPECT_EQ((*forgotten)["answer"], (nlohmann::json{{"ok", nullptr}})) << forgotten->dump();
  EXPECT_FALSE(keyring.get(entry).value_or(std::nullopt)) << "the token stayed in the keyring";
  // Reads the file itself, which shows that the entry is gone from disk and not just from the
  // running program.
  EXPECT_TRUE(vantle::load_known_vantles(data() / "vantles.json").empty());

  // Known no more: the dialog still comes, with the default name, and then the failure.
  answer_dialog("forgotten-again", "Forget this Vantle on this computer?", true);
  auto again = step("forgotten-again");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["answer"]["err"],
            (nlohmann::json{{"code", "vantle_unknown"},
                            {"message", "This computer does not know that Vantle."}}));
  auto after = step("after");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["answer"]["ok"]["items"], nlohmann::json::array());

  // Counted once the last step has answered. Pairing and the first forgetting give two events;
  // listing and the failed second forgetting must add none. The payload is null, so the event says
  // that something changed and not what.
  std::size_t vantles_events = 0;
  for (const auto& r : secure_->reports()) {
    if (r.value("kind", "") != "vantles") continue;
    ++vantles_events;
    EXPECT_TRUE(r["payload"].is_null());
  }
  EXPECT_EQ(vantles_events, 2u) << "one after the pairing, one after forgetting";
  const std::string log = log_text();
  for (const char* line : {"vantles: paired with Test Vantle by its code",
                           "vantles: a game was removed from a Vantle, after its owner said so",
                           "vantles: a Vantle was forgotten on this computer"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The pairing token must not appear in the log, even though the pairing itself is logged.
  EXPECT_EQ(log.find(std::string(testing::kFakeVantlePairedToken)), std::string::npos);
}

// Each row has its own fake device, so one arrangement cannot affect another. The page sends the
// cases in order and reports the answers in a single array, where the index ties an answer to its
// row.
TEST_F(VantleCommands, EachWayAPairingEndsReachesThePage) {
  if (!keyring_) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
  using testing::FakeVantle;
  struct Row {
    const char* name;
    const char* command;
    std::function<void(FakeVantle&)> arrange;
    nlohmann::json expected;  // the page's answer
  };
  auto err = [](std::string code, std::string message) {
    return nlohmann::json{{"err", {{"code", std::move(code)}, {"message", std::move(message)}}}};
  };
  // Failures that the device answered with also carry its own words and the HTTP status; those
  // made by err do not. The exact comparison keeps the two shapes apart.
  auto refused = [](std::string code, std::string message, std::string said, int status) {
    return nlohmann::json{{"err",
                           {{"code", std::move(code)},
                            {"message", std::move(message)},
                            {"vantleMessage", std::move(said)},
                            {"httpStatus", status}}}};
  };
  const std::string no_token = "The Vantle approved the pairing without returning a token.";
  // The order matters: "approved" must stay last, because the loop over the answers leaves it out,
  // and "no fingerprint" must stay at index 7, which the last check uses.
  std::vector<Row> rows{
      {"wrong code", "qv_pair_code", [](FakeVantle& d) { d.set_pairing_code("654321"); },
       refused("pair_refused", "The Vantle refused to pair (HTTP 403): wrong code", "wrong code",
               403)},
      {"window closed", "qv_pair_code", [](FakeVantle& d) { d.set_pairing_window_open(false); },
       refused("not_pairing", "The pairing window is not open on the Vantle.",
               "the pairing window is not open", 409)},
      {"409 of another kind", "qv_pair",
       [](FakeVantle& d) {
         // The closed window above is a 409 too, but gives not_pairing. This body says "busy" and
         // gives pair_refused, so the status alone does not settle the code.
         d.script("POST", "/v1/pair/request",
                  ScriptedAnswer::json(409, R"({"error":"busy","message":"busy"})"));
       },
       refused("pair_refused", "The Vantle refused to pair (HTTP 409): busy", "busy", 409)},
      {"owner said no", "qv_pair",
       [](FakeVantle& d) {
         d.script("POST", "/v1/pair/request",
                  ScriptedAnswer::json(403, R"({"error":"denied","message":"denied"})"));
       },
       refused("pair_refused", "The Vantle refused to pair (HTTP 403): denied", "denied", 403)},
      {"408", "qv_pair",
       [](FakeVantle& d) {
         // The body has no "error" field here, so the status 408 leads to pair_timeout, and the
         // message is still passed on.
         d.script("POST", "/v1/pair/request",
                  ScriptedAnswer::json(408, R"({"message":"nobody came"})"));
       },
       refused("pair_timeout",
               "Nobody approved the request in time. The prompt on the Vantle can be dismissed.",
               "nobody came", 408)},
      {"blank token", "qv_pair_code",
       [](FakeVantle& d) {
         // A single space in a 200 answer counts as no token, just like the number in the next
         // row.
         d.script("POST", "/v1/pair", ScriptedAnswer::json(200, R"({"token":" "})"));
       },
       err("error", no_token)},
      {"token not a string", "qv_pair",
       [](FakeVantle& d) {
         d.script("POST", "/v1/pair/request", ScriptedAnswer::json(200, R"({"token":1})"));
       },
       err("error", no_token)},
      {"no fingerprint", "qv_pair_code",
       [](FakeVantle& d) {
         d.set_info({{"apps"}, std::nullopt, std::nullopt, std::nullopt});
       },
       err("error",
           "That Vantle reports neither a name nor a model, so this computer cannot remember "
           "it.")},
      {"approved", "qv_pair", [](FakeVantle& d) { d.set_approval_delay(500ms); }, {}},
  };
  // Held by pointer, so a device stays in place while the vector grows, and it keeps answering
  // until the test ends.
  std::vector<std::unique_ptr<FakeVantle>> devices;
  nlohmann::json cases = nlohmann::json::array();
  for (auto& row : rows) {
    devices.push_back(std::make_unique<FakeVantle>());
    row.arrange(*devices.back());
    nlohmann::json args{{"address", devices.back()->address_text()}};
    if (std::string_view(row.command) == "qv_pair_code") args["code"] = "123456";
    // Adds a two-element array of command and arguments, which the script takes apart as [cmd,
    // args].
    cases.push_back({row.command, args});
  }
  // The three cases from here on have no row. With nine rows their answers are at indexes 9, 10
  // and 11.
  testing::FakeVantle other;
  other.set_info_body(R"({"hello":"world"})");
  // This address belongs to a range reserved for documentation and is not on a private network, so
  // it is refused as an argument.
  cases.push_back({"qv_pair", {{"address", "192.0.2.1"}}});
  cases.push_back({"qv_pair_code", {{"address", other.address_text()}, {"code", "123456"}}});
  // The code is one digit short. The expected error is about the code, so nothing needs to listen
  // on port 1.
  cases.push_back({"qv_pair_code", {{"address", "127.0.0.1:1"}, {"code", "12345"}}});

  secure_->set_route_page("", "const cases = " + cases.dump() + ";\n" + R"JS(
    const answers = [];
    for (const [cmd, args] of cases) answers.push(await call(cmd, args));
    report({kind: 'answers', answers});
  )JS");
  auto program = start_program();
  auto report = wait_kind("answers", 60s);
  ASSERT_TRUE(report) << log_text();
  const auto& answers = (*report)["answers"];
  // Nine rows and three further cases make twelve answers. This is asserted before any of them is
  // read by index.
  ASSERT_EQ(answers.size(), rows.size() + 3);
  // Stops one short of the end: the approved row has no fixed answer to compare and is checked by
  // field below.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i)
    EXPECT_EQ(answers[i], rows[i].expected) << rows[i].name;
  const auto& approved = answers[rows.size() - 1];
  EXPECT_EQ(approved["ok"]["here"]["paired"], true) << approved.dump();
  // This test stores no session, so the pairing works but has no vantleId to give.
  EXPECT_TRUE(approved["ok"]["vantleId"].is_null()) << "nobody is signed in";
  EXPECT_EQ(answers[rows.size()],
            err("invalid_args",
                "A Vantle is on your own network: enter an address like 192.168.0.189, or a name "
                "ending .local."));
  EXPECT_EQ(answers[rows.size() + 1],
            err("not_a_vantle",
                "Something answered at " + other.address_text() + ", and it was not a Vantle."));
  EXPECT_EQ(
      answers[rows.size() + 2],
      err("invalid_args", "That request was not understood: code must be exactly six digits."));

  // Only the approved Vantle was paired and remembered.
  core::KeychainStore keyring;
  auto known = vantle::load_known_vantles(data() / "vantles.json");
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].address, devices.back()->address_text());
  EXPECT_EQ(keyring.get("vantle-token." + known[0].fingerprint).value_or(std::nullopt),
            std::string(testing::kFakeVantlePairedToken));
  // Index 7 is the device without a fingerprint. No POST to /v1/pair means that the pairing
  // stopped before the code was sent.
  EXPECT_EQ(device_count(*devices[7], "POST", "/v1/pair"), 0u)
      << "no pairing without a fingerprint";
}

}  // namespace
}  // namespace quorvel::gui
