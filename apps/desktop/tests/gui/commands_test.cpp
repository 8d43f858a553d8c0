// The page commands through the real command bridge: the storefront page (served by a fake site
// that speaks TLS, trusted through the test authority) calls invoke and reports back. A table of
// answers and failures per command; sign-in end to end with the fake cloud's device flow and the
// recording browser; an install and its cancels watched through "qv:job"; and the confirmation
// dialog answered by real key presses.
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cloud/session.hpp"
#include "keychain_store.hpp"
#include "page_commands.hpp"

namespace quorvel::gui {
namespace {

using testing::ScriptedAnswer;

// The page runs the rows one after another and sends all the answers in one report, so a[n] below
// belongs to row n, counted from 0. A row put in the middle shifts the indexes of all rows after
// it.
TEST_F(PageCommands, EachCommandAnswersAndFailsThroughTheBridge) {
  if (!keyring_) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
  secure_->set_route_page("", ids_js() + R"JS(
    const cases = [
      ['qv_bridge_info', null],
      ['qv_open_external', {url: 'https://help.example/a?b=1'}],
      ['qv_open_external', {url: 'http://help.example/a'}],
      ['qv_open_external', 5],
      ['qv_open_external', null],
      ['qv_session_state', {}],
      ['qv_session_start', {openBrowser: 'yes'}],
      ['qv_session_token', {}],
      ['qv_session_token', {minValidityMs: 600001}],
      ['qv_session_sign_out', null],
      ['qv_install', {vantleId: V.toLowerCase(), appId: A}],
      ['qv_install', {vantleId: V, appId: A}],
      ['qv_cancel', {jobId: 5}],
      ['qv_cancel', {jobId: J}],
      ['QV_BRIDGE_INFO', null],
    ];
    const answers = [];
    for (const [cmd, args] of cases) answers.push(await call(cmd, args));
    report({kind: 'answers', answers});
  )JS");
  auto program = start_program();
  auto report = wait_kind("answers", 40s);
  ASSERT_TRUE(report) << log_text();
  const auto& a = (*report)["answers"];
  // Callers pass the detail without its full stop, which is added here: "url must be an https URL"
  // becomes "That request was not understood: url must be an https URL."
  auto invalid = [](std::string detail) {
    return nlohmann::json{{"err",
                           {{"code", "invalid_args"},
                            {"message", "That request was not understood: " + detail + "."}}}};
  };
  const nlohmann::json signed_out{
      {"err", {{"code", "signed_out"}, {"message", "Sign in to Quorvel first."}}}};
  // The indexes below run up to 14, and reading past the end of a const JSON array is undefined,
  // so a short list must end the test here.
  ASSERT_EQ(a.size(), 15u);
  EXPECT_EQ(a[0]["ok"]["bridge"], 1);
  EXPECT_EQ(a[0]["ok"]["platform"], "linux");
  // QUORVEL_NO_MDNS turns mDNS off, so "discover_mdns" is not offered.
  EXPECT_EQ(a[0]["ok"]["capabilities"][2], "pair");
  // With 13 entries, index 12 is the last, so the next check also fixes that "self_update" closes
  // the list.
  EXPECT_EQ(a[0]["ok"]["capabilities"].size(), 13u);
  EXPECT_EQ(a[0]["ok"]["capabilities"][12], "self_update");
  EXPECT_EQ(a[1], (nlohmann::json{{"ok", nullptr}}));
  EXPECT_EQ(a[2], invalid("url must be an https URL"));
  // Row 3 passes the number 5, which fails as a whole before any field is looked at.
  EXPECT_EQ(a[3], invalid("arguments must be an object"));
  // Row 4 passes null. It gets past the object check that stopped the 5 and fails on the missing
  // field, just as an empty object would.
  EXPECT_EQ(a[4], invalid("missing field `url`"));
  EXPECT_EQ(a[5]["ok"],
            (nlohmann::json{{"status", "signed_out"}, {"userId", nullptr}, {"signIn", nullptr}}));
  // The wrong type is reported with the name of the field, so the page can tell which argument was
  // refused.
  EXPECT_EQ(a[6], invalid("invalid type: string, expected a boolean at `openBrowser`"));
  // Asking for a token while signed out is no error but a null answer, unlike the install in row
  // 11, which fails with "signed_out".
  EXPECT_EQ(a[7], (nlohmann::json{{"ok", nullptr}}));
  // Row 8 asks for 600001, one more than the limit, so this also pins the limit itself.
  EXPECT_EQ(a[8], invalid("minValidityMs must be at most 600000"));
  // Signing out with no session succeeds, so the page need not look at the state first.
  EXPECT_EQ(a[9], (nlohmann::json{{"ok", nullptr}}));
  // Rows 10 and 11 differ just in the case of vantleId. The lower-case one fails on its form
  // although nobody is signed in, so the arguments are checked before the session.
  EXPECT_EQ(a[10], invalid("vantleId must be a ULID"));
  EXPECT_EQ(a[11], signed_out);
  EXPECT_EQ(a[12], invalid("invalid type: integer, expected a string at `jobId`"));
  // The job id has a valid form here, unlike the 5 of row 12, so this cancel gets as far as the
  // session check.
  EXPECT_EQ(a[13], signed_out);
  // Command names are matched with their case. This error is a plain string and not an object with
  // a code and a message, so a page cannot read err.code from it.
  EXPECT_EQ(a[14], (nlohmann::json{{"err", "Command QV_BRIDGE_INFO not allowed by ACL"}}));
  // Comparing the whole list shows that the valid address was opened once and that the three
  // refused calls, rows 2 to 4, opened nothing.
  EXPECT_EQ(browser_urls(), std::vector<std::string>{"https://help.example/a?b=1"});
}

TEST_F(PageCommands, SignInEndToEndWithTheDeviceFlow) {
  if (!keyring_) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
  // The two times lie one hour (3600000 ms) and one day (86400000 ms) ahead, well past the end of
  // the test.
  auto issued = world_.cloud.issue_session("user-7", cloud::unix_now_ms() + 3600000,
                                           cloud::unix_now_ms() + 86400000);
  world_.cloud.route(
      "POST", "/v1/auth/device/start",
      ScriptedAnswer::json(200, R"({"deviceCode":"dev-1","userCode":"ABCD-1234",)"
                                R"("verificationUri":"https://cloud.example/device",)"
                                R"("verificationUriComplete":"https://cloud.example/device?c=1",)"
                                R"("expiresIn":600,"interval":0})"));
  // The route below holds its own reference to the flag. The test sets it while polls may be
  // coming in, hence the atomic.
  auto approved = std::make_shared<std::atomic<bool>>(false);
  // The first poll takes this single answer and later ones fall to the lasting route below, so the
  // program sees "slow_down", then "authorization_pending" until the flag is set, then the token
  // pair.
  world_.cloud.route_once("POST", "/v1/auth/device/poll",
                          testing::cloud_error(400, "slow_down", "Slower."));
  const std::string pair = issued.pair_json();
  world_.cloud.route("POST", "/v1/auth/device/poll", [approved, pair](const auto&) {
    if (!approved->load()) return testing::cloud_error(400, "authorization_pending", "Waiting.");
    return ScriptedAnswer::json(200, pair);
  });
  // The listener is in place before the sign-in starts. The other way round, the "signing_in"
  // event could pass before anyone hears it.
  secure_->set_route_page("", R"JS(
    await Q.event.listen('qv:session', (e) => report({kind: 'session', payload: e.payload}));
    report({kind: 'started', answer: await call('qv_session_start', {})});
  )JS");
  auto program = start_program();
  auto started = wait_kind("started", 40s);
  ASSERT_TRUE(started) << log_text();
  EXPECT_EQ((*started)["answer"]["ok"]["userCode"], "ABCD-1234");
  auto signing_in = wait_kind("session", 10s, [](const nlohmann::json& r) {
    return r["payload"]["status"] == "signing_in";
  });
  ASSERT_TRUE(signing_in);
  EXPECT_EQ((*signing_in)["payload"]["signIn"]["userCode"], "ABCD-1234");

  // The link reaches the browser; the poll goes on past "slow_down" until the approval.
  const std::string link = secure_->origin() + "/link?code=ABCD-1234&qv-here=1";
  // Opening the browser is not tied to the command's answer, so this looks up to 100 times, 50 ms
  // apart, which is about five seconds at most.
  for (int i = 0; i < 100 && browser_urls().empty(); ++i) std::this_thread::sleep_for(50ms);
  // The address is the storefront's own /link page with the user code, not the verificationUri
  // from the cloud's answer. Comparing the whole list also shows that it was opened once.
  EXPECT_EQ(browser_urls(), std::vector<std::string>{link});
  // In the device flow of RFC 8628, "slow_down" makes the client wait five seconds longer between
  // polls. Six seconds therefore leave room for a second poll after an interval of 0, and a
  // shorter sleep could fail the count below.
  std::this_thread::sleep_for(6s);
  EXPECT_GE(world_.cloud.count("POST", "/v1/auth/device/poll"), 2u);
  // The approval comes after the count, so the polls counted were all answered without a session.
  approved->store(true);
  auto signed_in = wait_kind("session", 20s, [](const nlohmann::json& r) {
    return r["payload"]["status"] == "signed_in";
  });
  ASSERT_TRUE(signed_in) << log_text();
  EXPECT_EQ((*signed_in)["payload"]["userId"], "user-7");
  core::KeychainStore keyring;
  auto stored = keyring.get("session");
  // The result is an optional inside an optional, and both must hold a value before the text is
  // read below.
  ASSERT_TRUE(stored && *stored) << "the session is not in the keyring";
  // Looking for the refresh token inside the entry leaves the rest of the stored format open.
  EXPECT_NE((*stored)->find(issued.refresh_token), std::string::npos);

  const std::string log = log_text();
  EXPECT_NE(log.find("session: signed in"), std::string::npos) << log;
  for (const auto& secret : {issued.access_token, issued.refresh_token})
    EXPECT_EQ(log.find(secret), std::string::npos) << "a credential reached the log";
}

// The page drives the whole sequence from its "qv:job" listener, each step setting off the next:
// install job 1, cancel it while it downloads, install job 2, try to cancel it while it installs,
// and after its end try to cancel job 3. The test only waits for the reports in that order, so a
// step that never comes shows up as a missing report for the one after it.
TEST_F(PageCommands, AnInstallFromThePageAndItsThreeKindsOfCancel) {
  if (!keyring_) GTEST_SKIP() << "gnome-keyring-daemon could not be started";
  core::KeychainStore keyring;
  // The session and the pairing are stored before the program starts, so that it finds both when
  // the page asks for the install.
  world_.store_session(keyring);
  world_.store_paired_vantle(root_ / "data" / "app.quorvel.desktop", keyring);
  world_.route_all(e2e::job_items({}));
  // Job 3 is never installed here. It exists just as the DELETE and GET answers below, which stand
  // for a job that ended elsewhere.
  const std::string job1(e2e::kJobId);
  const std::string job2 = "01HX0000000000000000000J02";
  const std::string job3 = "01HX0000000000000000000J03";
  world_.route_job(job2);
  // The first job's download stops half way, so that it can be cancelled while it runs; the
  // second job's upload is slow, so that its cancel comes after the commit.
  auto stalled = ScriptedAnswer::stall_in_body(world_.build);
  stalled.headers.emplace_back("Content-Type", "application/octet-stream");
  // The stall is used up by the first download. Job 2 asks for the same address and must get the
  // whole build from the ordinary route, or it would never reach "installing".
  world_.cloud.route_once("GET", "/v1/builds/b-1/download", stalled);
  world_.device.script_once("POST", "/v1/apps", testing::ScriptedAnswer::default_after(3000ms));
  // The two single answers are taken in the order they were added, so the first install becomes
  // job 1 and the second job 2.
  world_.cloud.route_once("POST", "/v1/me/vantle-jobs",
                          ScriptedAnswer::json(200, e2e::job_json(job1, "queued")));
  world_.cloud.route_once("POST", "/v1/me/vantle-jobs",
                          ScriptedAnswer::json(200, e2e::job_json(job2, "queued")));
  world_.cloud.route_authorised("DELETE", "/v1/me/vantle-jobs/" + job3,
                                testing::cloud_error(409, "conflict", "Too late."));
  world_.cloud.route_authorised("GET", "/v1/me/vantle-jobs/" + job3,
                                ScriptedAnswer::json(200, e2e::job_json(job3, "installed")));

  // Only the first line goes through fmt::format, because the braces of the script itself would be
  // read as placeholders. once(key) is true the first time and false after that. It is needed
  // because a step such as "downloading" can be reported many times, and without it each event
  // would send another cancel. Each event is reported before its command is awaited, so the wait
  // does not hold back the report.
  secure_->set_route_page("", ids_js() + fmt::format("const J2 = '{}', J3 = '{}';\n", job2, job3) +
                                  R"JS(
    const asked = {};
    const once = (key) => !asked[key] && (asked[key] = true);
    await Q.event.listen('qv:job', async (e) => {
      const p = e.payload;
      report({kind: 'job', id: p.job.id, step: p.step, bytesDone: p.bytesDone,
               bytesTotal: p.bytesTotal, status: p.job.status});
      if (p.job.id === J && p.step === 'downloading' && once('c1'))
        report({kind: 'cancel1', answer: await call('qv_cancel', {jobId: J})});
      if (p.job.id === J && p.step === 'cancelled' && once('i2')) {
        await sleep(1500);
        report({kind: 'install2', answer: await call('qv_install', {vantleId: V, appId: A})});
      }
      if (p.job.id === J2 && p.step === 'installing' && once('c2'))
        report({kind: 'cancel2', answer: await call('qv_cancel', {jobId: J2})});
      if (p.job.id === J2 && p.step === 'done' && once('c3'))
        report({kind: 'cancel3', answer: await call('qv_cancel', {jobId: J3})});
    });
    report({kind: 'install1', answer: await call('qv_install', {vantleId: V, appId: A})});
  )JS");
  auto program = start_program();
  auto install1 = wait_kind("install1", 40s);
  ASSERT_TRUE(install1) << log_text();
  // The cloud answered the POST with "queued". The page gets "claimed", so the program claimed the
  // job before it answered the command.
  EXPECT_EQ((*install1)["answer"]["ok"]["status"], "claimed") << install1->dump();
  EXPECT_EQ((*install1)["answer"]["ok"]["id"], job1);

  auto cancel1 = wait_kind("cancel1", 30s);
  ASSERT_TRUE(cancel1) << log_text() << jobs_seen();
  EXPECT_EQ((*cancel1)["answer"], (nlohmann::json{{"ok", nullptr}}));
  // The command's answer and the "cancelled" step are two signals. The page starts the second
  // install from the step, so the test needs both.
  EXPECT_TRUE(wait_kind("job", 30s, [&](const nlohmann::json& r) {
    return r["id"] == job1 && r["step"] == "cancelled";
  }));

  auto install2 = wait_kind("install2", 30s);
  ASSERT_TRUE(install2) << log_text();
  EXPECT_EQ((*install2)["answer"]["ok"]["id"], job2);
  auto cancel2 = wait_kind("cancel2", 30s);
  ASSERT_TRUE(cancel2) << log_text();
  // Job 2 is past its download by now, and the slow answer to the upload keeps it there, so the
  // cancel is refused.
  EXPECT_EQ((*cancel2)["answer"]["err"],
            (nlohmann::json{{"code", "too_late"},
                            {"message", "The build is already going to the Vantle."}}));
  // A refused cancel must leave the install alone: the same job still runs to its end.
  auto done = wait_kind(
      "job", 30s, [&](const nlohmann::json& r) { return r["id"] == job2 && r["step"] == "done"; });
  ASSERT_TRUE(done) << log_text();
  EXPECT_EQ((*done)["status"], "installed");
  auto cancel3 = wait_kind("cancel3", 30s);
  ASSERT_TRUE(cancel3);
  // The code is the same as for job 2 but the message differs. Here the DELETE was refused with
  // 409, and the job reads as "installed" when asked for with GET.
  EXPECT_EQ(
      (*cancel3)["answer"]["err"],
      (nlohmann::json{{"code", "too_late"}, {"message", "That install has already finished."}}));

  // Byte counts came with the download steps.
  bool counted = false;
  // The filter on job 2 matters because the stalled download of job 1 may have reported counts
  // too. The total must equal the size of the build that was served.
  for (const auto& r : secure_->reports()) {
    if (r.value("kind", "") == "job" && r["id"] == job2 && r["step"] == "downloading" &&
        r["bytesDone"].is_number() && r["bytesTotal"] == world_.build.size())
      counted = true;
  }
  EXPECT_TRUE(counted);
  ASSERT_TRUE(world_.device.last_upload());
  EXPECT_TRUE(world_.device.last_upload()->complete);
  EXPECT_EQ(world_.cloud.count("DELETE", "/v1/me/vantle-jobs/" + job1), 0u)
      << "a job running here is cancelled here";
}

// ---- the confirmation dialog, answered with real key presses ------------------------------------

TEST_F(PageCommands, TheConfirmationDialogByKeyPresses) {
  ASSERT_TRUE(x_display_open());
  // The dialogs share one title, so the page names each request with an "asking" report before it
  // makes it. The "first" request is not awaited, and the next one, half a second later, therefore
  // meets an open dialog. Only removeFirst brings up the dialog, and it does so with nobody signed
  // in.
  secure_->set_route_page("", ids_js() + R"JS(
    const ask = () => call('qv_install', {vantleId: V, appId: A, removeFirst: true});
    for (const label of ['escape', 'return', 'close']) {
      report({kind: 'asking', label});
      report({kind: 'answer', label, answer: await ask()});
    }
    report({kind: 'asking', label: 'first'});
    const first = ask();
    await sleep(500);
    report({kind: 'answer', label: 'second', answer: await ask()});
    report({kind: 'answer', label: 'first', answer: await first});
    report({kind: 'asking', label: 'confirm'});
    report({kind: 'answer', label: 'confirm', answer: await ask()});
  )JS");
  auto program = start_program();
  const std::string title = "Remove this game from your Vantle first?";
  const nlohmann::json declined{{"err", {{"code", "declined"}, {"message", "Cancelled."}}}};
  auto answer_of = [&](const std::string& label) {
    return wait_kind("answer", 20s, [&](const nlohmann::json& r) { return r["label"] == label; });
  };
  // Waiting for the label first ties the window found to the right request. A failed ASSERT in
  // here leaves just this lambda, and the test goes on with the line after the call.
  auto act = [&](const std::string& label, const std::function<void(XWindow)>& how) {
    ASSERT_TRUE(wait_kind("asking", 40s, [&](const nlohmann::json& r) {
      return r["label"] == label;
    })) << log_text();
    auto dialog = wait_window(title, 20s);
    ASSERT_TRUE(dialog) << "no dialog for " << label;
    screenshot("dialog_" + label);
    how(*dialog);
  };

  act("escape", [&](XWindow w) {
    focus(w);
    key("Escape");
  });
  auto escape = answer_of("escape");
  ASSERT_TRUE(escape);
  EXPECT_EQ((*escape)["answer"], declined);

  act("return", [&](XWindow w) {
    focus(w);
    key("Return");
  });
  auto ret = answer_of("return");
  ASSERT_TRUE(ret);
  EXPECT_EQ((*ret)["answer"], declined) << "Return alone presses Cancel";

  // Closing the window with no button pressed counts as a refusal too, so the game is not removed.
  act("close", [&](XWindow w) { close_window(w); });
  auto closed = answer_of("close");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["answer"], declined);

  // Nothing is pressed, which leaves this dialog open for the request that follows.
  act("first", [&](XWindow) {});
  // This answer arrives while the first request is still waiting and with no key pressed, so the
  // refusal comes from the program and not from a user.
  auto second = answer_of("second");
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["answer"], declined) << "a second dialog is never shown";
  {
    // No waiting here: the first dialog must still be up after the second request was refused, and
    // it must still take its own answer.
    auto dialog = find_window(title);
    ASSERT_TRUE(dialog) << "the first dialog went away";
    focus(*dialog);
    key("Escape");
  }
  auto first = answer_of("first");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["answer"], declined);

  act("confirm", [&](XWindow w) {
    focus(w);
    // Return alone pressed Cancel above, so Tab has to move to the other button before Return can
    // confirm.
    key("Tab");
    key("Return");
  });
  auto confirmed = answer_of("confirm");
  ASSERT_TRUE(confirmed);
  // Confirmed: the install went on, and failed only for want of a session.
  EXPECT_EQ((*confirmed)["answer"]["err"]["code"], "signed_out") << confirmed->dump();
  EXPECT_FALSE(find_window(title));
}

}  // namespace
}  // namespace quorvel::gui

namespace quorvel::gui {
namespace {

// sessionStorage survives a reload, so the "asked" mark sends the second load of the same script
// down the other branch. The first load leaves a dialog open and goes away. The second proves that
// the bridge still answers, then waits four seconds, which gives the test time to dismiss the old
// dialog, and asks again.
TEST_F(PageCommands, APageReloadWhileACommandWaitsAnswersNobodyAndFreesTheDialog) {
  ASSERT_TRUE(x_display_open());
  secure_->set_route_page("", ids_js() + R"JS(
    const ask = () => call('qv_install', {vantleId: V, appId: A, removeFirst: true});
    if (!sessionStorage.getItem('asked')) {
      sessionStorage.setItem('asked', '1');
      ask().then((answer) => report({kind: 'late-answer', answer}));
      report({kind: 'asking'});
      await sleep(1000);
      location.reload();
    } else {
      report({kind: 'reloaded', info: await call('qv_bridge_info')});
      await sleep(4000);
      report({kind: 'asking-again'});
      report({kind: 'answer', answer: await ask()});
    }
  )JS");
  auto program = start_program();
  const std::string title = "Remove this game from your Vantle first?";
  ASSERT_TRUE(wait_kind("asking", 40s)) << log_text();
  ASSERT_TRUE(wait_kind("reloaded", 20s));
  auto first = wait_window(title, 10s);
  ASSERT_TRUE(first) << "the command's dialog outlives the page that asked";
  focus(*first);
  key("Escape");

  ASSERT_TRUE(wait_kind("asking-again", 20s));
  // The "declined" answer alone would prove little, since a request made while another dialog is
  // open gets it as well. Only a new window shows that the first command let go.
  auto second = wait_window(title, 10s);
  ASSERT_TRUE(second) << "the first command still holds the dialog";
  focus(*second);
  key("Escape");
  auto answer = wait_kind("answer", 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["answer"]["err"]["code"], "declined");
  // An answer to the old page would have followed the first Escape, well before this point, so one
  // more second is enough to look for it.
  EXPECT_FALSE(wait_kind("late-answer", 1s)) << "the reloaded page got an answer";
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace quorvel::gui
