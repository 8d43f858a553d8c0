/*
 * Checks two ways for coroutines to wait for a signal: BroadcastEvent stays set and lets later
 * waits through, while WaiterList wakes those waiting now and remembers nothing. Waiters run on
 * other threads, so each test polls waiting() before it signals; a notification sent too early
 * would be missed by a plain list wait.
 */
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

TEST(BroadcastEvent, SetWakesEveryWaiterAndEveryLaterWait) {
  IoThreads io;
  BroadcastEvent ev;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 5; ++i)
    waiters.push_back(asio::co_spawn(io.strand(), ev.wait(), asio::use_future));
  wait_until([&] { return ev.waiting() == 5; });
  EXPECT_FALSE(ev.is_set());
  ev.set();
  for (auto& f : waiters) wait_result(f);
  EXPECT_TRUE(ev.is_set());
  run_on(io.executor(), [&]() -> asio::awaitable<void> { co_await ev.wait(); });
  ev.set();  // setting twice is harmless
  EXPECT_TRUE(ev.is_set());
}

TEST(WaiterList, NotifyAllWakesOnlyCurrentWaiters) {
  IoThreads io;
  WaiterList list;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(asio::co_spawn(io.strand(), list.wait(), asio::use_future));
  wait_until([&] { return list.waiting() == 3; });
  list.notify_all();
  for (auto& f : waiters) wait_result(f);
  // No memory: a wait that starts afterwards waits for the next notify_all.
  auto later = run_on(io.executor(), [&]() -> asio::awaitable<std::size_t> {
    // The index tells which side finished first: 0 for the wait, 1 for the 5 ms timer.
    co_return (co_await (list.wait() || sleep_for(5ms))).index();
  });
  EXPECT_EQ(later, 1u);
  // The wait that lost to the timer is cancelled and must also have left the list.
  EXPECT_EQ(list.waiting(), 0u);
}

TEST(WaiterList, TicketCatchesANotifyBetweenCheckAndWait) {
  IoThreads io;
  WaiterList list;
  auto ticket = list.ticket();
  list.notify_all();  // lands after the check, before the wait
  // The ticket predates the notification, so this wait completes at once; a plain wait() would
  // hang here.
  run_on(io.executor(), [&]() -> asio::awaitable<void> { co_await list.wait(ticket); });

  // A ticket taken after the last notification is still current, so waiting on it suspends until
  // the next one.
  auto current = list.ticket();
  auto waiter = asio::co_spawn(io.strand(), list.wait(current), asio::use_future);
  wait_until([&] { return list.waiting() == 1; });
  list.notify_all();
  wait_result(waiter);
}

}  // namespace
}  // namespace quorvel::platform
