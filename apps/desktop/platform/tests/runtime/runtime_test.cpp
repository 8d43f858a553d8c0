/*
 * Drives the shared runtime end to end: its workers, shutdown and restart, blocking calls moved
 * off the workers, and the log line left by a spawned task that throws. Tests start coroutines
 * with run_on() or co_spawn() and block the test thread on the resulting future, while spawn()
 * hands back no result, so those tests watch the log or a promise instead. The runtime is reached
 * through free functions, so tests share it rather than owning one each. A LogCapture has to exist
 * before the task it observes is spawned.
 */
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::platform {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;

// Collects what spawn() logs, and restores the default logger afterwards.
class LogCapture {
 public:
  LogCapture() {
    // The logger keeps a pointer to this object, so it must stay alive and in place until the
    // destructor removes the logger. The lock is needed because tasks log from workers while the
    // test thread polls lines().
    set_spawn_logger([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { set_spawn_logger(nullptr); }
  // Returns a copy made under the lock, so the caller can sort and compare it while tasks may
  // still be logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(Runtime, AFixedNumberOfWorkers) {
  EXPECT_EQ(runtime_worker_count(), kRuntimeWorkers);
  EXPECT_EQ(&runtime_context(), &runtime_context());
  auto on_worker = run_on(runtime_executor(), []() -> asio::awaitable<bool> {
    co_return runtime_context().get_executor().running_in_this_thread();
  });
  EXPECT_TRUE(on_worker);
}

TEST(Runtime, ShutdownJoinsAndTheNextUseStartsAfresh) {
  std::atomic<bool> ran{false};
  run_on(runtime_executor(), [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  // A task still waiting at shutdown is dropped, not run.
  spawn(runtime_executor(), sleep_for(std::chrono::hours(1)), "sleeper");
  // Must return without sitting out the sleeper's hour.
  shutdown_runtime();
  EXPECT_TRUE(ran);
  // Asks for runtime_executor() again instead of reusing one from before the shutdown, since it is
  // this new request that has to bring the workers back.
  EXPECT_EQ(run_on(runtime_executor(), []() -> asio::awaitable<int> { co_return 7; }), 7);
  shutdown_runtime();
  shutdown_runtime();  // twice is harmless
}

TEST(Blocking, RunsOnThePoolAndResumesOnTheCallersStrand) {
  auto strand = asio::make_strand(runtime_executor());
  auto future = asio::co_spawn(
      strand,
      [strand]() -> asio::awaitable<std::pair<bool, bool>> {
        // Read before the co_await: a strand keeps its handlers from overlapping but does not tie
        // them to one thread, so the coroutine may resume on another worker.
        const auto caller = std::this_thread::get_id();
        // Both flags start at the failing value, so a callable that never ran would fail the test
        // too.
        bool fn_on_worker = true;
        bool fn_on_caller_thread = true;
        const int v = co_await blocking([&] {
          fn_on_worker = runtime_context().get_executor().running_in_this_thread();
          fn_on_caller_thread = std::this_thread::get_id() == caller;
          return 5;
        });
        EXPECT_EQ(v, 5);
        // The first value is true if the callable ran on any worker or on the caller's thread, and
        // must come out false. The second is evaluated after the co_await, so it tells where the
        // coroutine resumed.
        co_return std::pair{fn_on_worker || fn_on_caller_thread, strand.running_in_this_thread()};
      },
      asio::use_future);
  auto [fn_on_io, resumed_on_strand] = wait_result(future);
  EXPECT_FALSE(fn_on_io);
  EXPECT_TRUE(resumed_on_strand);
}

TEST(Blocking, ValuesExceptionsAndVoid) {
  // A unique_ptr cannot be copied, so this compiles only if the result is moved all the way from
  // the callable to the test thread.
  auto moved = run_on(runtime_executor(), []() -> asio::awaitable<std::unique_ptr<int>> {
    co_return co_await blocking([] { return std::make_unique<int>(3); });
  });
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 3);

  auto failure = failure_of(runtime_executor(), []() -> asio::awaitable<void> {
    // The explicit int return type makes the exception take the path of a call that returns a
    // value; without it the lambda would be deduced as void.
    co_await blocking([]() -> int { throw std::invalid_argument("no"); });
  });
  EXPECT_EQ(failure.what, "no");

  std::atomic<int> calls{0};
  run_on(runtime_executor(),
         [&]() -> asio::awaitable<void> { co_await blocking([&] { calls.fetch_add(1); }); });
  EXPECT_EQ(calls.load(), 1);
}

// Blocking work is not abandoned when its caller loses a race: the race waits for it.
TEST(Blocking, RaceWaitsForTheCallToFinish) {
  std::atomic<bool> finished{false};
  auto winner = run_on(runtime_executor(), [&]() -> asio::awaitable<std::size_t> {
    // The timer is due after 1 ms and the call takes about 50 ms. The || operator cancels the
    // losing branch but resumes only once both have ended, so finished must already be set when
    // run_on() returns.
    auto r = co_await (blocking([&] {
                         std::this_thread::sleep_for(50ms);
                         finished = true;
                       }) ||
                       sleep_for(1ms));
    co_return r.index();
  });
  EXPECT_TRUE(finished);
  (void)winner;  // either branch may be reported; what matters is that the call completed
}

TEST(Blocking, ManyCallsAtOnce) {
  std::atomic<int> sum{0};
  std::vector<std::future<void>> done;
  for (int i = 1; i <= 32; ++i) {
    // A strand for each task lets the calls overlap; on a shared strand the coroutines could not
    // run side by side. The values 1 to 32 add up to 528, so a lost or repeated call would show in
    // the sum.
    done.push_back(asio::co_spawn(
        asio::make_strand(runtime_executor()),
        [&sum, i]() -> asio::awaitable<void> {
          sum.fetch_add(co_await blocking([i] { return i; }));
        },
        asio::use_future));
  }
  for (auto& f : done) wait_result(f);
  EXPECT_EQ(sum.load(), 32 * 33 / 2);
}

TEST(Spawn, LogsAnEscapedExceptionWithTheTaskName) {
  LogCapture log;
  spawn(
      runtime_executor(),
      []() -> asio::awaitable<void> {
        // The unreachable co_return makes this lambda a coroutine. Without it the exception would
        // leave the call expression itself, before spawn() had a task to watch.
        throw std::runtime_error("disk on fire");
        co_return;
      }(),
      "uploader");
  spawn(
      runtime_executor(),
      []() -> asio::awaitable<void> {
        // An int does not derive from std::exception, so there is no what() text and the log falls
        // back to a fixed phrase.
        throw 17;
        co_return;
      }(),
      "odd");
  wait_until([&] { return log.lines().size() == 2; });
  auto lines = log.lines();
  // The two tasks may fail in either order; sorting puts `odd` before `uploader`.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "task `odd` failed: unknown exception");
  EXPECT_EQ(lines[1], "task `uploader` failed: disk on fire");

  // The runtime carries on.
  EXPECT_EQ(run_on(runtime_executor(), []() -> asio::awaitable<int> { co_return 1; }), 1);
}

TEST(Spawn, TaskThatEndsNormallyLogsNothing) {
  LogCapture log;
  std::promise<void> done;
  // The promise is passed as a parameter, not captured: a coroutine keeps its parameters in its
  // frame, while captures would die with the temporary lambda at the end of this statement.
  spawn(
      runtime_executor(),
      [](std::promise<void>& done) -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        done.set_value();
      }(done),
      "quiet");
  auto future = done.get_future();
  wait_result(future);
  // The completion handler runs after the body: let it.
  run_on(runtime_executor(), [] { return sleep_for(5ms); });
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quorvel::platform
