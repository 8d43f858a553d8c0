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
  std::shared_ptr<std::promise<std::string>> sent = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = sent->get_future();

  CommandCall call(std::string name, nlohmann::json args = nullptr) {
    return CommandCall{std::move(name), std::move(args), "main",
                       CommandResolver([sent = sent](nlohmann::ordered_json envelope) {
                         sent->set_value(envelope.dump());
                       })};
  }
};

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
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    EXPECT_EQ(bool(command.task), command.run == Run::task) << command.name;
    EXPECT_EQ(bool(command.on_main), command.run != Run::task) << command.name;
  }
  for (const char* name : {"fallback_state", "fallback_retry", "fallback_get_app"})
    EXPECT_TRUE(names.contains(name)) << name;
}

TEST_F(Table, LeavesNamesItDoesNotHoldToTheBridge) {
  for (const char* name : {"qv_nothing", "Fallback_state", "fallback_state ", ""}) {
    RecordedCall recorded;
    auto call = recorded.call(name);
    EXPECT_FALSE(invoke_handler(app_, call)) << name;
    EXPECT_EQ(recorded.answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
}

TEST_F(Table, AnswersOnTheMainThreadThroughTheResolver) {
  RecordedCall early;
  auto call = early.call("fallback_state");
  ASSERT_TRUE(invoke_handler(app_, call));
  EXPECT_EQ(early.answer.get(),
            R"({"err":{"code":"error","message":"Quorvel is still starting."}})");

  auto site = parse_url("https://quorvel.example");
  ASSERT_TRUE(site);
  app_->manage(
      std::make_shared<Shell>(*site, "0.1.31", "https://download.quorvel.example", nullptr));
  RecordedCall ready;
  call = ready.call("fallback_state", {{"ignored", true}});
  ASSERT_TRUE(invoke_handler(app_, call));
  EXPECT_EQ(ready.answer.get(),
            R"({"ok":{"state":"starting","version":"0.1.31","site":"quorvel.example"}})");
}

TEST_F(Table, ATaskAnswersWhenItEnds) {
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
  ASSERT_EQ(ok.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ok.answer.get(), R"({"ok":{"window":"main","echo":{"x":1}}})");
  ASSERT_EQ(failed.answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(failed.answer.get(), R"({"err":{"code":"error","message":"No arguments."}})");
}

}  // namespace
}  // namespace quorvel::app
