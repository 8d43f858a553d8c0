/*
 * Drives the command table from lookup to answer, with no window or page involved. A RecordedCall
 * stands in for the page: its resolver writes the answer envelope into a promise, and the test
 * reads it from the matching future. Calls enter either through invoke_handler, which looks the
 * name up first, or through spawn_command, which runs a given coroutine body directly. The later
 * tests compare the table with the announced capabilities and with the access rules, so a command
 * added to one and not the other fails here.
 */
#include "commands/table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>

#include "routes.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {
namespace {

// A call whose answer envelope arrives, as JSON text, in `answer`.
struct RecordedCall {
  // Shared with the resolver, so the promise outlives whichever of the two goes first. It must be
  // declared before the future, whose initializer reads it.
  std::shared_ptr<std::promise<std::string>> sent = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = sent->get_future();

  // Use each RecordedCall for one call only, since its promise can be filled once. Leaving out the
  // arguments passes JSON null, which is different from an empty object.
  CommandCall call(std::string name, nlohmann::json args = nullptr) {
    return CommandCall{std::move(name), std::move(args), "main",
                       CommandResolver([sent = sent](nlohmann::ordered_json envelope) {
                         // A second answer would make set_value throw std::future_error.
                         sent->set_value(envelope.dump());
                       })};
  }
};

// Builds a new application for each test, so what one test hands to manage() is not there for the
// next. A failed build is fatal in SetUp, and the test body is then skipped.
class Table : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = webshell::AppBuilder().build("app.quorvel.table-test", {"/q"});
    ASSERT_TRUE(built) << built.error();
    app_ = *built;
  }

  AppHandle app_;
};

TEST_F(Table, HoldsEachNameOnce) {
  std::set<std::string_view> names;
  for (const Command& command : command_table()) {
    // insert() reports false in second when the name is already in the set, which is how a
    // duplicate shows up.
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    // Each command carries exactly one kind of body: task for Run::task, on_main for the other run
    // kinds. A mismatch would leave the dispatcher with an empty function to call.
    EXPECT_EQ(bool(command.task), command.run == Run::task) << command.name;
    EXPECT_EQ(bool(command.on_main), command.run != Run::task) << command.name;
  }
  for (const char* name : {"fallback_state", "fallback_retry", "fallback_get_app"})
    EXPECT_TRUE(names.contains(name)) << name;
}

TEST_F(Table, LeavesNamesItDoesNotHoldToTheBridge) {
  // Lookup is exact: a capital letter, a trailing space or an empty name is enough to miss.
  for (const char* name : {"qv_nothing", "Fallback_state", "fallback_state ", ""}) {
    RecordedCall recorded;
    auto call = recorded.call(name);
    EXPECT_FALSE(invoke_handler(app_, call)) << name;
    // False must also mean unanswered, or the caller's own reply would be a second one. The
    // recorder still holds the promise, so the future times out even if the resolver has been
    // destroyed.
    EXPECT_EQ(recorded.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
}

TEST_F(Table, AnswersOnTheMainThreadThroughTheResolver) {
  RecordedCall early;
  auto call = early.call("fallback_state");
  ASSERT_TRUE(invoke_handler(app_, call));
  // With no Shell managed yet the command answers an error instead of failing. This get() has no
  // time limit, so an answer that never came would hang the test.
  EXPECT_EQ(early.answer.get(),
            R"({"err":{"code":"error","message":"Quorvel is still starting."}})");

  auto site = parse_url("https://quorvel.example");
  ASSERT_TRUE(site);
  // Once a Shell is managed the same command succeeds. Its answer gives the site as a bare host,
  // without the scheme, and the unexpected argument does no harm.
  app_->manage(
      std::make_shared<Shell>(*site, "0.1.31", "https://download.quorvel.example", nullptr));
  RecordedCall ready;
  call = ready.call("fallback_state", {{"ignored", true}});
  ASSERT_TRUE(invoke_handler(app_, call));
  EXPECT_EQ(ready.answer.get(),
            R"({"ok":{"state":"starting","version":"0.1.31","site":"quorvel.example"}})");
}

TEST_F(Table, ATaskAnswersWhenItEnds) {
  // The body captures nothing and takes its parameters by value, so they live in the coroutine
  // frame until the task ends.
  TaskBody body = [](CommandContext context,
                     nlohmann::json args) -> boost::asio::awaitable<CommandResult> {
    if (args.is_null()) co_return std::unexpected(command_error("error", "No arguments."));
    nlohmann::ordered_json answer;
    answer["window"] = context.window;
    answer["echo"] = args;
    co_return answer;
  };
  // No application in the context: the task's copy must not be the one that ends it.
  RecordedCall ok;
  spawn_command(CommandContext{nullptr, "main"}, ok.call("test_task", {{"x", 1}}), body);
  RecordedCall failed;
  spawn_command(CommandContext{nullptr, "main"}, failed.call("test_task"), body);
  // The wait must be asserted before get(), which would otherwise block forever on a task that
  // never answers.
  ASSERT_EQ(ok.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ok.answer.get(), R"({"ok":{"window":"main","echo":{"x":1}}})");
  ASSERT_EQ(failed.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(failed.answer.get(), R"({"err":{"code":"error","message":"No arguments."}})");
}

}  // namespace
}  // namespace quorvel::app

namespace quorvel::app {
namespace {

TEST(Capabilities, TheBridgeInformationAndTheBuildWords) {
  EXPECT_EQ(
      bridge_info("1.2.3", true).dump(),
      R"({"version":"1.2.3","bridge":1,"platform":"linux","capabilities":["session",)"
      R"("discover","discover_mdns","pair","pair_code","install","install_remove_first",)"
      R"("switch_pieces","launch","stop","remove","settings","open_external","self_update"]})");
  // The flag governs discover_mdns: without it 14 words become 13, and pair moves up from index 3
  // to index 2.
  auto without = bridge_info("1.2.3", false)["capabilities"];
  EXPECT_EQ(without.size(), 13u);
  EXPECT_EQ(without[2], "pair");
  for (const char* word : {"settings", "open_external", "self_update"})
    EXPECT_TRUE(require_capability(word)) << word;
  // Being announced is not enough: session is in the list above and is still refused here, as are
  // unknown, wrongly capitalised and empty words.
  for (const char* word : {"session", "push", "Settings", ""}) {
    auto refused = require_capability(word);
    ASSERT_FALSE(refused) << word;
    EXPECT_EQ(refused.error().code, "unsupported");
    EXPECT_EQ(refused.error().message, "This version of Quorvel cannot do that yet.");
  }
}

TEST_F(Table, HoldsTheCommandsOfThisProgram) {
  for (const char* name :
       {"qv_bridge_info", "qv_open_external", "qv_session_state", "qv_session_start",
        "qv_session_token", "qv_session_sign_out", "qv_install", "qv_cancel", "qv_update_check",
        "qv_update_install", "qv_push_state", "qv_push_enable"})
    EXPECT_TRUE(find_command(name)) << name;
  EXPECT_EQ(find_command("qv_bridge_info")->run, Run::inline_answer);
  EXPECT_EQ(find_command("qv_open_external")->run, Run::inline_answer);
  EXPECT_EQ(find_command("qv_install")->run, Run::task);
  EXPECT_FALSE(find_command("QV_BRIDGE_INFO"));
}

TEST_F(Table, ThePushCommandsAreRefusedOnThisBuild) {
  for (const char* name : {"qv_push_state", "qv_push_enable"}) {
    // Null, an object and a bare number all get the same refusal, so the answer does not depend on
    // the arguments being well formed.
    for (auto args : {nlohmann::json(), nlohmann::json{{"anything", 1}}, nlohmann::json(7)}) {
      RecordedCall call;
      auto command = call.call(name, args);
      ASSERT_TRUE(invoke_handler(app_, command));
      ASSERT_EQ(call.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(
          call.answer.get(),
          R"({"err":{"code":"unsupported","message":"This version of Quorvel cannot do that yet."}})")
          << name;
    }
  }
}

TEST_F(Table, ABodyThatThrowsIsStillAnsweredOnce) {
  // Null arguments lead to bad_alloc and an empty object to runtime_error. The co_return after the
  // throws is never reached, but it makes the lambda a coroutine, so the exceptions surface inside
  // the task and not at the call.
  TaskBody body = [](CommandContext, nlohmann::json args) -> boost::asio::awaitable<CommandResult> {
    if (args.is_null()) throw std::bad_alloc();
    throw std::runtime_error("a token abc123 inside");
    co_return nullptr;
  };
  for (auto args : {nlohmann::json(), nlohmann::json::object()}) {
    RecordedCall call;
    spawn_command(CommandContext{nullptr, "main"}, call.call("test_task", args), body);
    ASSERT_EQ(call.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Both exceptions give the same fixed sentence. The text of what() may hold private data, here
    // a token, and must not reach the page.
    EXPECT_EQ(
        call.answer.get(),
        R"({"err":{"code":"error","message":"Something went wrong in Quorvel; try again."}})");
  }
}

}  // namespace
}  // namespace quorvel::app

#include "generated/app_context.hpp"

namespace quorvel::app {
namespace {

// Walks the real table, so a new command without a matching grant fails here. The qv_ prefix
// decides the side: such a command is allowed from the site and refused to the built-in page, and
// the others the reverse. Another window or another host gets neither.
TEST(TableAccess, TheStorefrontAloneReachesTheQvCommands) {
  auto access = resolve_access_table("https://quorvel.example");
  ASSERT_TRUE(access) << access.error();
  for (const Command& command : command_table()) {
    const std::string name(command.name);
    const bool storefront_command = name.starts_with("qv_");
    EXPECT_EQ(
        check_command_access(*access, "https://quorvel.example/library", "main", name).has_value(),
        storefront_command)
        << name;
    EXPECT_EQ(check_command_access(*access, "quorvel-app://localhost/index.html", "main", name)
                  .has_value(),
              !storefront_command)
        << name;
    EXPECT_FALSE(check_command_access(*access, "https://quorvel.example/library", "other", name))
        << name;
    EXPECT_FALSE(check_command_access(*access, "https://evil.example/library", "main", name))
        << name;
  }
}

}  // namespace
}  // namespace quorvel::app
