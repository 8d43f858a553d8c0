/*
 * Races operations against time limits and checks each outcome: a value, nothing, or the
 * operation's own exception. with_timeout() yields an optional for an operation with a value and a
 * bool for a void one. Where the limit passes, the tests also look at the primitive afterwards, to
 * see that the cancelled wait took nothing with it.
 */
#include <atomic>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "runtime/async.hpp"
#include "runtime/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::platform {
namespace {

using namespace test;

asio::awaitable<int> answer() {
  co_return 42;
}

asio::awaitable<int> fails() {
  // Thrown when the task is awaited, not when fails() is called, because the co_return below makes
  // this a coroutine.
  throw std::runtime_error("broken");
  co_return 0;
}

TEST(WithTimeout, ValueWithinTheLimit) {
  IoThreads io;
  auto r = run_on(io.executor(), [] { return with_timeout(answer(), 1h); });
  EXPECT_EQ(r, 42);
}

TEST(WithTimeout, NothingWhenTheLimitPassesAndTheOperationIsCancelled) {
  IoThreads io;
  WakeUp never;
  auto r = run_on(io.executor(), [&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await with_timeout(
        [](WakeUp& w) -> asio::awaitable<int> {
          co_await w.wait();
          co_return 1;
        }(never),
        5ms);
  });
  EXPECT_EQ(r, std::nullopt);
  // Checked before notify(): a waiter still queued would swallow the notification.
  EXPECT_EQ(never.waiting(), 0u);
  never.notify();
  EXPECT_TRUE(never.try_wait());  // the cancelled wait did not take a later permit
}

TEST(WithTimeout, ExceptionIsRethrownAtOnce) {
  IoThreads io;
  // A limit of an hour: the failure must end the race, not the timer.
  EXPECT_EQ(failure_of(io.executor(), [] { return with_timeout(fails(), 1h); }).what, "broken");
}

TEST(WithTimeout, VoidOperations) {
  IoThreads io;
  WakeUp w;
  // This permit ends the first wait at once and is used up by it, so the second wait finds none
  // and runs into its 5 ms limit.
  w.notify();
  EXPECT_TRUE(run_on(io.executor(), [&] { return with_timeout(w.wait(), 1h); }));
  EXPECT_FALSE(run_on(io.executor(), [&] { return with_timeout(w.wait(), 5ms); }));
}

TEST(WithTimeout, MoveOnlyValues) {
  IoThreads io;
  AsyncMutex m;
  // The guard is moved out to the test thread, so the mutex stays locked after the task has ended
  // and the second attempt has to time out.
  auto guard = run_on(io.executor(), [&] { return with_timeout(m.lock(), 1h); });
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->owns_lock());
  auto second = run_on(io.executor(), [&] { return with_timeout(m.lock(), 5ms); });
  EXPECT_FALSE(second.has_value());
  guard.reset();
  // Also shows that the attempt that timed out did not get the lock once it was freed.
  EXPECT_FALSE(m.is_locked());
}

TEST(SleepFor, EndsAndCanBeCancelled) {
  IoThreads io;
  run_on(io.executor(), [] { return sleep_for(1ms); });
  // If the timeout failed to cancel the sleep, run_on() would report a hang after kDeadline.
  EXPECT_FALSE(run_on(io.executor(), [] { return with_timeout(sleep_for(1h), 1ms); }));
}

}  // namespace
}  // namespace quorvel::platform
