/*
 * Checks that a notification to WakeUp either ends the oldest wait or is kept as a single permit
 * for the next one. Tests poll waiting() before they notify, so that the notification meets a
 * queued waiter instead of being kept. Many end with try_wait(), which takes a kept permit without
 * waiting and so reveals one left over or missing.
 */
#include <atomic>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/async.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::platform {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;

TEST(WakeUp, KeepsAtMostOnePermit) {
  WakeUp w;
  EXPECT_FALSE(w.try_wait());
  w.notify();
  w.notify();
  EXPECT_TRUE(w.try_wait());
  EXPECT_FALSE(w.try_wait());
}

TEST(WakeUp, KeptPermitEndsTheNextWaitAtOnce) {
  IoThreads io;
  WakeUp w;
  w.notify();
  run_on(io.executor(), [&]() -> asio::awaitable<void> { co_await w.wait(); });
  // The wait must have used up the kept permit, not just seen it.
  EXPECT_FALSE(w.try_wait());
  w.notify();
  EXPECT_TRUE(run_on(io.executor(), [&] { return w.wait_for(1h); }));
}

TEST(WakeUp, NotifyWakesOneWaiterInOrder) {
  IoThreads io;
  WakeUp w;
  auto first = asio::co_spawn(io.strand(), w.wait(), asio::use_future);
  // The second task starts only once the first is queued, which fixes who is woken first.
  wait_until([&] { return w.waiting() == 1; });
  auto second = asio::co_spawn(io.strand(), w.wait(), asio::use_future);
  wait_until([&] { return w.waiting() == 2; });
  w.notify();
  wait_result(first);
  EXPECT_EQ(w.waiting(), 1u);
  // A zero wait only polls the future: one notification must leave the second task pending.
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  w.notify();
  wait_result(second);
  EXPECT_FALSE(w.try_wait());  // both notifications were consumed, none kept
}

TEST(WakeUp, WaitForTimesOutWithoutTouchingThePermit) {
  IoThreads io;
  WakeUp w;
  EXPECT_FALSE(run_on(io.executor(), [&] { return w.wait_for(5ms); }));
  EXPECT_EQ(w.waiting(), 0u);
  w.notify();
  EXPECT_TRUE(w.try_wait());
}

TEST(WakeUp, WaitForWokenByANotifyFromAnotherThread) {
  IoThreads io;
  WakeUp w;
  auto woken = asio::co_spawn(io.strand(), w.wait_for(1h), asio::use_future);
  wait_until([&] { return w.waiting() == 1; });
  w.notify();
  EXPECT_TRUE(wait_result(woken));
  EXPECT_FALSE(w.try_wait());
}

// Every notification must be seen exactly once even while short time limits keep racing it:
// a permit lost to a timer would stall the producer, one delivered twice would end with a spare.
TEST(WakeUp, NoPermitLostOrDuplicatedUnderTimeoutRaces) {
  IoThreads io;
  WakeUp w;
  constexpr int kNotifications = 300;
  std::atomic<int> received{0};
  auto consumer = asio::co_spawn(
      io.strand(),
      [&]() -> asio::awaitable<void> {
        // A fixed seed gives the same sequence of limits on each run.
        std::minstd_rand rng(7);
        while (received.load() < kNotifications) {
          // Limits run from 0 to 399 microseconds, around the 200 microsecond pause of
          // wait_until(), so timers tend to expire close to a notification. A wait that times out
          // is not counted and the loop tries again.
          const auto limit = std::chrono::microseconds(rng() % 400);
          if (co_await w.wait_for(limit)) received.fetch_add(1);
        }
      },
      asio::use_future);
  for (int i = 0; i < kNotifications; ++i) {
    w.notify();
    // Each notification must be received before the next is sent, since two in a row could merge
    // into one permit and the count would never reach 300. After the first, with i at 0, received
    // has to become 1.
    wait_until([&] { return received.load() > i; }, "notification lost");
  }
  wait_result(consumer);
  EXPECT_EQ(received.load(), kNotifications);
  EXPECT_FALSE(w.try_wait());
}

TEST(WakeUp, WorksFromSpawnedTasksOnTheRuntime) {
  WakeUp w;
  std::promise<bool> woken;
  // The references are parameters, kept in the coroutine frame; captures would be gone with the
  // temporary lambda once spawn() returns.
  spawn(
      runtime_executor(),
      [](WakeUp& w, std::promise<bool>& woken) -> asio::awaitable<void> {
        woken.set_value(co_await w.wait_for(1h));
      }(w, woken),
      "wake-up test");
  wait_until([&] { return w.waiting() == 1; });
  w.notify();
  auto future = woken.get_future();
  EXPECT_TRUE(wait_result(future));
}

}  // namespace
}  // namespace quorvel::platform
