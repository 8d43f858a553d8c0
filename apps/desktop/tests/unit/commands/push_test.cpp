// Push registration: the request bodies and the reply, one registration attempt in every case
// (no token, nobody signed in, success, refusal, a token replaced while the request was out), and
// the two command bodies with their wake-up and time limit.
#include "commands/push.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Its environment is empty on purpose, so the registration body has to show null there.
const PushToken kToken{"device-token", "app.quorvel", PushProvider::fcm, PushPlatform::android,
                       std::nullopt};

// Registering sends five keys, with environment as null when the token has none. Unregistering
// sends only the provider and the token.
TEST(PushBodies, AreWrittenWithTheirKeysInOrder) {
  EXPECT_EQ(push_registration_body(kToken).dump(),
            R"({"provider":"fcm","token":"device-token","environment":null,)"
            R"("appId":"app.quorvel","platform":"android"})");
  PushToken apple{"t", "a", PushProvider::apns, PushPlatform::ios, PushEnvironment::sandbox};
  EXPECT_EQ(
      push_registration_body(apple).dump(),
      R"({"provider":"apns","token":"t","environment":"sandbox","appId":"a","platform":"ios"})");
  apple.environment = PushEnvironment::production;
  EXPECT_EQ(push_registration_body(apple)["environment"], "production");
  EXPECT_EQ(push_unregistration_body(kToken).dump(),
            R"({"provider":"fcm","token":"device-token"})");
  EXPECT_EQ(push_state_reply(PushPermission::not_determined, false).dump(),
            R"({"permission":"not_determined","registered":false})");
  EXPECT_EQ(push_state_reply(PushPermission::provisional, true).dump(),
            R"({"permission":"provisional","registered":true})");
  // This platform asks nothing and knows nothing.
  EXPECT_EQ(notification_permission(), PushPermission::not_determined);
  EXPECT_EQ(request_notification_permission(), PushPermission::not_determined);
  EXPECT_EQ(push_permission_log_text(PushPermission::not_determined), "not answered");
}

// A cloud session as the push component sees it, with the requests it was sent.
struct FakeCloud {
  // Atomic because a test changes it on its own thread while the coroutines read it on the pool's
  // threads.
  std::atomic<bool> signed_in{true};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> sent;  // method, body
  // Requests are accepted unless a test puts another answer in place.
  std::function<std::expected<void, std::string>()> answer = [] {
    return std::expected<void, std::string>();
  };
  // Runs while a request is out, before its answer.
  std::function<void()> during_request;
  std::chrono::milliseconds delay{0};

  std::size_t count() {
    std::lock_guard lock(mutex);
    return sent.size();
  }

  PushCloud connect() {
    PushCloud cloud;
    cloud.has_access_token = [this]() -> asio::awaitable<bool> { co_return signed_in.load(); };
    cloud.send =
        [this](std::string method,
               nlohmann::ordered_json body) -> asio::awaitable<std::expected<void, std::string>> {
      {
        // The inner block releases the lock before the coroutine can suspend. Held across
        // co_await, the mutex could be unlocked on another thread than the one that locked it, and
        // count() would block for the whole delay.
        std::lock_guard lock(mutex);
        sent.emplace_back(method, body.dump());
      }
      // The request is recorded before this pause, so one that is given up on while waiting still
      // counts as sent.
      if (delay.count() > 0) co_await platform::sleep_for(delay);
      if (during_request) during_request();
      co_return answer();
    };
    return cloud;
  }
};

// Runs the push code on a real two-thread context, with a fresh push record, a fake cloud and a
// log in a temporary directory for each test.
class PushTest : public ::testing::Test {
 protected:
  PushTest() : guard_(io_.get_executor()) {
    // The work guard keeps run() from returning while nothing is queued, so the threads are still
    // there when a test starts its first coroutine.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/quorvel-push-test-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    logs_ = pattern;
    register_app_log(std::make_shared<Log>(logs_));
  }
  // The order matters: the threads are stopped and joined before the log directory is removed and
  // before the members they use are destroyed. stop() makes run() return even with timers pending,
  // so the join does not wait for them.
  ~PushTest() override {
    register_app_log(nullptr);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    fs::remove_all(logs_);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    // Two threads serve the context, so the strand keeps the steps of this coroutine from running
    // at the same time.
    auto future = asio::co_spawn(asio::make_strand(io_), std::move(work), asio::use_future);
    // A coroutine that never ends would hang the test run. There is no value to return in that
    // case, so the process is ended.
    if (future.wait_for(30s) != std::future_status::ready) std::abort();
    return future.get();
  }

  // True when the wake-up was triggered since `since`.
  bool woken_since(platform::WaiterList::Ticket since) {
    // These lambdas capture nothing and take what they need as parameters. Parameters are kept in
    // the coroutine's frame, while captures would belong to a closure that may be gone when the
    // coroutine resumes.
    auto wait = [](std::shared_ptr<Push> push,
                   platform::WaiterList::Ticket t) -> asio::awaitable<bool> {
      auto woken = [](std::shared_ptr<Push> p,
                      platform::WaiterList::Ticket t) -> asio::awaitable<bool> {
        co_await p->wake_up.wait(t);
        co_return true;
      };
      // A wake-up after the ticket was taken ends the wait and gives a value. If there was none,
      // the 50 ms run out and the result is empty, which reads as false.
      co_return (co_await platform::with_timeout(woken(push, t), 50ms)).has_value();
    };
    return run(wait(push_, since));
  }

  std::string log_text() {
    std::ifstream in(logs_ / "quorvel.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Token and flag are set in a single with() call, so a test starts from a pair that belongs
  // together.
  void hold(std::optional<PushToken> token, bool registered) {
    push_->record.with([&](PushRecord& r) {
      r.token = std::move(token);
      r.registered = registered;
    });
  }
  bool registered() {
    return push_->record.with([](const PushRecord& r) { return r.registered; });
  }

  // Declared before the guard, which is built from its executor; members are initialized in the
  // order of their declaration.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  fs::path logs_;
  std::shared_ptr<Push> push_ = std::make_shared<Push>();
  FakeCloud cloud_;
};

// Whoever waits for a registration relies on the wake-up, so it must come even when no request was
// sent. Without a session the old flag stays as it was, while a refusal clears a flag that was
// set.
TEST_F(PushTest, ARegistrationAttemptAlwaysEndsWithTheWakeUp) {
  struct Case {
    const char* name;
    std::optional<PushToken> token;
    bool signed_in;
    bool registered_before;
    bool refused;
    std::size_t requests;
    bool registered_after;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"no token", std::nullopt, true, false, false, 0, false, nullptr},
      {"nobody signed in", kToken, false, true, false, 0, true, nullptr},
      {"accepted", kToken, true, false, false, 1, true,
       "push: this device is sent the account's notifications"},
      {"refused", kToken, true, true, true, 1, false,
       "push: Quorvel could not be told where to send notifications: the cloud said no"},
  };
  for (const auto& c : cases) {
    cloud_.sent.clear();
    cloud_.signed_in = c.signed_in;
    cloud_.answer = [&c]() -> std::expected<void, std::string> {
      if (c.refused) return std::unexpected("the cloud said no");
      return {};
    };
    hold(c.token, c.registered_before);
    // Taken before the attempt, so a wake-up during it is noticed although the waiting starts only
    // afterwards.
    const auto since = push_->wake_up.ticket();
    run(register_push_device(push_, cloud_.connect()));
    EXPECT_TRUE(woken_since(since)) << c.name;
    EXPECT_EQ(cloud_.count(), c.requests) << c.name;
    EXPECT_EQ(registered(), c.registered_after) << c.name;
    if (c.requests > 0) {
      EXPECT_EQ(cloud_.sent[0].first, "PUT") << c.name;
      EXPECT_EQ(cloud_.sent[0].second, push_registration_body(kToken).dump()) << c.name;
    }
    if (c.log) {
      // The log grows from case to case, so the line is searched for and the text is not compared
      // as a whole.
      EXPECT_NE(log_text().find(c.log), std::string::npos) << c.name << "\n" << log_text();
    }
  }
}

// The cloud accepts the old token, but by then the record holds a newer one that it has not been
// told about. Marking the record as registered would keep the newer token from being sent.
TEST_F(PushTest, AnAnswerForAReplacedTokenIsNotApplied) {
  PushToken newer = kToken;
  newer.token = "newer-token";
  hold(kToken, false);
  // Swaps the token after the request was recorded and before its answer, which is the moment the
  // rule is about.
  cloud_.during_request = [&] { hold(newer, false); };
  run(register_push_device(push_, cloud_.connect()));
  EXPECT_FALSE(registered());
  // The late answer must not put the old token back either.
  EXPECT_EQ(push_->record.with([](const PushRecord& r) { return r.token; }), newer);
}

// The state command may start a registration but does not wait for it. It needs permission and a
// token that is not yet registered.
TEST_F(PushTest, TheStateCommandRegistersOnlyWhatItMay) {
  // Not allowed to notify: nothing is started.
  hold(kToken, false);
  auto reply = run(push_state_body(push_, cloud_.connect(), notification_permission()));
  EXPECT_EQ(reply.dump(), R"({"permission":"not_determined","registered":false})");

  // Allowed, a token held and not registered: a registration starts on its own.
  const auto since = push_->wake_up.ticket();
  reply = run(push_state_body(push_, cloud_.connect(), PushPermission::granted));
  // Still false, because the reply describes the moment of asking; the registration it started
  // ends later.
  EXPECT_EQ(reply.dump(), R"({"permission":"granted","registered":false})");
  auto waited = [](std::shared_ptr<Push> p,
                   platform::WaiterList::Ticket t) -> asio::awaitable<int> {
    co_await p->wake_up.wait(t);
    co_return 0;
  };
  // The ticket dates from before the command, so the wait also ends if the registration finished
  // before this line was reached.
  run(waited(push_, since));
  EXPECT_EQ(cloud_.count(), 1u);
  EXPECT_TRUE(registered());

  // Registered: believed only while the session holds an access token, and not sent again.
  reply = run(push_state_body(push_, cloud_.connect(), PushPermission::granted));
  EXPECT_EQ(reply["registered"], true);
  // The record still says registered, but without an access token the reply must not claim it.
  cloud_.signed_in = false;
  reply = run(push_state_body(push_, cloud_.connect(), PushPermission::granted));
  EXPECT_EQ(reply["registered"], false);
  // Neither of the two later calls sent anything: the first registration is still the only
  // request.
  EXPECT_EQ(cloud_.count(), 1u);
}

// The time limit in the two quick cases is 30 s and the bound checked is 20 s, which tells a
// skipped or shortened wait from a full one even on a slow machine.
TEST_F(PushTest, TheEnableCommandWaitsForARegistrationOnlyWhenAllowed) {
  // Not answered: no wait, and the log says so.
  auto started = std::chrono::steady_clock::now();
  auto reply =
      run(push_enable_body(push_, cloud_.connect(), request_notification_permission(), 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(reply.dump(), R"({"permission":"not_determined","registered":false})");
  EXPECT_NE(log_text().find("push: the system's question about notifications was answered: "
                            "not answered"),
            std::string::npos)
      << log_text();

  // Allowed and nothing registering: the whole wait, even after a wake-up that came before it.
  push_->wake_up.notify_all();
  started = std::chrono::steady_clock::now();
  reply = run(push_enable_body(push_, cloud_.connect(), PushPermission::granted, 300ms));
  // The earlier wake-up must not count, or the command would return at once with an outcome that
  // says nothing about a new registration.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(reply["registered"], false);

  // Allowed while a registration is under way: its end ends the wait, and its outcome is read.
  hold(kToken, false);
  // Keeps the request out long enough for the command below to begin waiting. A registration that
  // ended before that would leave it waiting for the full limit.
  cloud_.delay = 200ms;
  platform::spawn(asio::make_strand(io_), register_push_device(push_, cloud_.connect()), "test");
  started = std::chrono::steady_clock::now();
  reply = run(push_enable_body(push_, cloud_.connect(), PushPermission::granted, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The flag is read after the wait, so the reply already shows the registration that ended it.
  EXPECT_EQ(reply.dump(), R"({"permission":"granted","registered":true})");
}

// Signing out must not depend on the cloud, so each of the three calls returns normally, whether
// the request was accepted, refused or left unanswered, and the outcome is found only in the log.
TEST_F(PushTest, UnregisteringLogsEachOutcome) {
  run(unregister_push_device(kToken, cloud_.connect(), 10s));
  cloud_.answer = []() -> std::expected<void, std::string> { return std::unexpected("gone"); };
  run(unregister_push_device(kToken, cloud_.connect(), 10s));
  // The answer would take 10 s against a limit of 100 ms, so this call ends by its time limit.
  cloud_.delay = 10s;
  run(unregister_push_device(kToken, cloud_.connect(), 100ms));
  // Three, because the fake records a request before its delay, so the abandoned one is included.
  ASSERT_EQ(cloud_.count(), 3u);
  EXPECT_EQ(cloud_.sent[0].first, "DELETE");
  EXPECT_EQ(cloud_.sent[0].second, push_unregistration_body(kToken).dump());
  const std::string log = log_text();
  for (const char* line :
       {"push: this device is no longer sent the account's notifications",
        "push: Quorvel could not be told to stop sending notifications here: gone",
        "push: Quorvel did not answer in time about notifications; signing out anyway"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace quorvel::app
