/*
 * Exercises a mutex that coroutines await instead of blocking a thread: exclusion, first-come
 * order, guard ownership, cancellation and destruction with waiters. A test usually holds the lock
 * through try_lock(), starts contenders on strands and polls waiting() until they are queued,
 * since acting earlier would test a different path. Ownership travels in AsyncLockGuard, and a
 * lock attempt that is aborted must leave the mutex free once its holder lets go.
 */
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/async.hpp"
#include "runtime/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::platform {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;

TEST(AsyncMutex, MutualExclusionAcrossThreads) {
  IoThreads io;
  AsyncMutex m;
  long counter = 0;  // deliberately unsynchronised: only the mutex guards it
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 8, kRounds = 200;

  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        io.strand(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto guard = co_await m.lock();
            if (inside.fetch_add(1) != 0) overlap = true;
            // The read and the write are split by a suspension, so a second task inside would
            // overwrite an update. Intact, the total is 8 * 200 = 1600.
            const long seen = counter;
            co_await yield();  // may resume on another thread while still holding the lock
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& f : done) wait_result(f);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GrantsInArrivalOrder) {
  IoThreads io;
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);

  constexpr int kWaiters = 32;
  BroadcastEvent go;  // keeps the first waiter holding the lock until the barging check is done
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < kWaiters; ++i) {
    done.push_back(asio::co_spawn(
        io.strand(),
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await m.lock();
          {
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          }
          co_await go.wait();
          co_await yield();
        },
        asio::use_future));
    // The next waiter starts only once this one is queued, which makes the arrival order equal to
    // i; started together, they could queue in any order.
    wait_until([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }, "queueing");
  }

  // The first waiter now owns the lock but stays at the event, so the try_lock() below meets a
  // held mutex however fast the waiters run.
  holder->unlock();
  // Handed straight to the first waiter: nobody can barge in meanwhile.
  EXPECT_FALSE(m.try_lock());
  go.set();
  for (auto& f : done) wait_result(f);

  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardMovesAndUnlocksOnce) {
  AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  AsyncLockGuard moved = std::move(*first);
  // The optional still contains a guard, but an emptied one, so resetting it below must not
  // release the lock that moved owns.
  EXPECT_FALSE(first->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  first.reset();
  EXPECT_TRUE(m.is_locked());
  AsyncLockGuard other;
  other = std::move(moved);
  EXPECT_TRUE(m.is_locked());
  other.unlock();
  // The second unlock finds a guard that no longer owns anything and does nothing.
  other.unlock();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, TokenFormCancelledBySignal) {
  IoThreads io;
  AsyncMutex m;
  auto holder = m.try_lock();
  auto strand = io.strand();
  asio::cancellation_signal signal;
  std::promise<error_code> result;
  // A cancellation signal is not thread-safe, so the slot is connected and the signal emitted on
  // the same strand.
  asio::post(strand, [&] {
    m.async_lock(asio::bind_executor(
        strand, asio::bind_cancellation_slot(signal.slot(), [&](error_code ec, AsyncLockGuard g) {
          EXPECT_FALSE(g.owns_lock());
          result.set_value(ec);
        })));
  });
  wait_until([&] { return m.waiting() == 1; });
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  // Taking the future after the handler may have run is fine, because the promise keeps the value.
  auto future = result.get_future();
  EXPECT_EQ(wait_result(future), asio::error::operation_aborted);
  holder.reset();
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, AlreadyCancelledCoroutineDoesNotTakeAFreeLock) {
  IoThreads io;
  AsyncMutex m;
  auto strand = io.strand();
  asio::cancellation_signal signal;
  std::promise<bool> result;
  BroadcastEvent gate;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        try {
          // The signal aborts this wait and the exception is swallowed, but the coroutine's
          // cancellation state stays set. The lock that follows is free, so just that state can
          // make it fail.
          co_await gate.wait();
        } catch (const boost::system::system_error&) {
        }
        co_await m.lock();  // the coroutine is cancelled now: it must not take the lock
      },
      asio::bind_cancellation_slot(signal.slot(),
                                   [&](std::exception_ptr e) { result.set_value(is_aborted(e)); }));
  // The signal has to arrive while the coroutine is suspended at the gate, with a wait in place to
  // abort.
  wait_until([&] { return gate.waiting() == 1; });
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto future = result.get_future();
  EXPECT_TRUE(wait_result(future));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, DestroyedWithWaitersAbortsThem) {
  IoThreads io;
  std::promise<bool> aborted;
  // Declared outside the inner scope so that the guard is still alive when the mutex is destroyed.
  std::optional<AsyncLockGuard> holder;
  {
    AsyncMutex m;
    holder = m.try_lock();
    asio::co_spawn(io.strand(), m.lock(),
                   [&](std::exception_ptr e, AsyncLockGuard) { aborted.set_value(is_aborted(e)); });
    // The lock operation must be queued before the scope ends; one starting later would use a
    // destroyed mutex.
    wait_until([&] { return m.waiting() == 1; });
  }
  auto future = aborted.get_future();
  EXPECT_TRUE(wait_result(future));
  holder.reset();  // the guard outlives its mutex safely
}

}  // namespace
}  // namespace quorvel::platform
