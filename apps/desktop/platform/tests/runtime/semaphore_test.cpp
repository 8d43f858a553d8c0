/*
 * Checks under real threads that AsyncSemaphore never has more holders than permits and grants
 * them in arrival order. Each task runs on its own strand of IoThreads, holds its permit as a
 * scoped object and records what it saw in atomics or in a vector behind a mutex. The tasks refer
 * to locals of the test, so every future is waited for before the results are read and the locals
 * go away.
 */
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/async.hpp"
#include "runtime/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::platform {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;

TEST(AsyncSemaphore, NeverMoreHoldersThanPermits) {
  IoThreads io;
  AsyncSemaphore sem(3);
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  constexpr int kTasks = 12, kRounds = 50;
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        io.strand(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto permit = co_await sem.acquire();
            const int now = holders.fetch_add(1) + 1;
            int seen = most.load();
            // Raises the maximum without losing a concurrent update. A failed exchange reloads
            // seen: with now 3 and seen 1, if another task stores 2 first, the exchange fails,
            // seen becomes 2 and the retry stores 3.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Gives up the thread while still holding the permit, so that other tasks get to
            // compete for the rest.
            co_await yield();
            // Must come before the permit is released at the end of the iteration; otherwise the
            // next holder could count itself while this one is still counted, and most could reach
            // 4.
            holders.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& f : done) wait_result(f);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(AsyncSemaphore, GrantsInArrivalOrderAndRefusesBargers) {
  IoThreads io;
  AsyncSemaphore sem(2);
  // Takes both permits up front so that every task spawned below has to queue.
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());

  constexpr int kWaiters = 16;
  BroadcastEvent go;  // keeps the first waiters holding their permits until the checks are done
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(
        io.strand(),
        [&, i]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire();
          {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          }
          co_await go.wait();
        },
        asio::use_future));
    // Starting the next task only once this one is queued makes the arrival order equal to i.
    wait_until([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); });
  }
  a->release();
  EXPECT_FALSE(sem.try_acquire());  // the freed permit went to the first waiter
  b.reset();
  EXPECT_FALSE(sem.try_acquire());
  go.set();
  for (auto& f : done) wait_result(f);

  // Two permits serve the queue: the first two may finish in either order, but no waiter is
  // served before one that queued two or more places ahead of it.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kWaiters));
  // The first entry may be waiter 0 or 1, but a 2 there would mean it overtook waiter 0 and fails
  // the check.
  for (int pos = 0; pos < kWaiters; ++pos) EXPECT_LE(order[pos], pos + 1) << pos;
  EXPECT_EQ(sem.available(), 2u);
}

// With a single permit, a waiter records its number before releasing, and only then can the next
// one be granted, so the recorded order has no slack.
TEST(AsyncSemaphore, GrantOrderWithOnePermitIsExact) {
  IoThreads io;
  AsyncSemaphore sem(1);
  auto held = sem.try_acquire();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 16; ++i) {
    done.push_back(asio::co_spawn(
        io.strand(),
        [&, i]() -> asio::awaitable<void> {
          auto permit = co_await sem.acquire();
          {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          }
          co_await yield();
        },
        asio::use_future));
    wait_until([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); });
  }
  held.reset();
  for (auto& f : done) wait_result(f);
  // Sortedness alone would accept a list with entries missing, hence the size check after it.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(order.size(), 16u);
}

}  // namespace
}  // namespace quorvel::platform
