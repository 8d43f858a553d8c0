#include <glib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "webshell/main_thread.hpp"

namespace quorvel::webshell {
namespace {

using namespace std::chrono_literals;

// Runs the default main context on this thread until `done` holds or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// One test: the queue's end is for good, so the steps run in order in one process.
TEST(MainThread, RunsPostedWorkOnTheLoopAndFailsWithoutHangingOnceItEnded) {
  claim_main_thread();
  const auto main_id = std::this_thread::get_id();

  // On the main thread: inline.
  bool inline_ran = false;
  EXPECT_TRUE(post_to_main([&] { inline_ran = true; }));
  EXPECT_TRUE(inline_ran);
  EXPECT_EQ(call_on_main<int>([] { return 7; }), 7);

  // From another thread: on a later turn of the loop, on the main thread.
  std::atomic<bool> ran_on_main{false};
  std::thread([&] {
    post_to_main([&] { ran_on_main = std::this_thread::get_id() == main_id; });
  }).join();
  EXPECT_FALSE(ran_on_main.load());
  EXPECT_TRUE(spin_until([&] { return ran_on_main.load(); }));

  auto answer = std::async(std::launch::async, [] { return call_on_main<int>([] { return 42; }); });
  EXPECT_TRUE(spin_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_EQ(answer.get(), 42);

  // A caller waiting on work that never gets its turn is released when the loop ends.
  std::atomic<bool> dropped_ran{false};
  auto waiting = std::async(std::launch::async, [&] {
    return call_on_main<int>([&] {
      dropped_ran = true;
      return 1;
    });
  });
  std::this_thread::sleep_for(50ms);  // posted, not run: nobody iterates the loop now
  end_main_loop_work();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << "the waiter hangs";
  EXPECT_EQ(waiting.get(), std::nullopt);
  spin_until([] { return false; }, 50ms);  // the dropped source may still be dispatched
  EXPECT_FALSE(dropped_ran.load());

  // After the end nothing runs, on any thread.
  EXPECT_FALSE(post_to_main([] { ADD_FAILURE() << "ran after the end"; }));
  EXPECT_EQ(call_on_main<int>([] { return 1; }), std::nullopt);
  auto late = std::async(std::launch::async, [] {
    return std::pair(post_to_main([] {}), call_on_main<int>([] { return 1; }));
  });
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  auto [posted, called] = late.get();
  EXPECT_FALSE(posted);
  EXPECT_EQ(called, std::nullopt);
}

}  // namespace
}  // namespace quorvel::webshell
