/*
 * Drives a pool that runs blocking calls on threads it starts on demand, up to a cap, and ends
 * after an idle time. Work is held at a gate or signalled through promises, so that a test knows
 * what is running before it reads the thread counts. The counts change on the pool's own threads,
 * so they are polled with wait_until wherever nothing else orders them. An idle time of one hour
 * keeps threads from ending in tests that are not about that.
 */
#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quorvel::platform {
namespace {

using namespace test;

// A gate that work waits at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers a gate opened before the wait begins as well as spurious wakeups. A
    // gate that stays shut until the deadline is reported through hung() instead of blocking the
    // run.
    if (!changed_.wait_for(lock, kDeadline, [this] { return open_; })) hung("gate");
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

std::string thread_name() {
  // Linux limits a thread name to 16 bytes with its terminator, so the 18 characters of
  // "test-blocking-pool" are expected back as the first 15, "test-blocking-p".
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(BlockingPool, StartsThreadsOnlyWhenWorkFindsNoneFree) {
  BlockingPool pool(8, std::chrono::hours(1), "test-blocking-pool");
  EXPECT_EQ(pool.thread_count(), 0u);
  // One call after another, each once the last thread is asleep again: it takes them all.
  for (int i = 0; i < 5; ++i) {
    std::promise<std::string> ran;
    auto future = ran.get_future();
    pool.post([&ran] { ran.set_value(thread_name()); });
    EXPECT_EQ(wait_result(future), "test-blocking-p");
    // The promise is fulfilled before the thread is idle again. Without this wait the next post
    // could find no free thread and start a second one.
    wait_until([&] { return pool.idle_thread_count() == 1; });
  }
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(pool.peak_thread_count(), 1u);
}

// Calls that block side by side each get a thread, up to the cap; past it they queue.
TEST(BlockingPool, BlockedCallsRunSideBySideUpToTheCap) {
  struct Case {
    std::size_t cap;
    int calls;
  };
  for (const Case c : {Case{4, 4}, Case{2, 5}}) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << ", calls " << c.calls);
    BlockingPool pool(c.cap, std::chrono::hours(1), "test");
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<int> done{0};
    for (int i = 0; i < c.calls; ++i) {
      pool.post([&] {
        ++running;
        gate.wait();
        ++done;
      });
    }
    // With cap 4 and 4 calls all 4 run at once; with cap 2 and 5 calls 2 run and 3 queue until the
    // gate opens.
    const int side_by_side = std::min<int>(c.calls, static_cast<int>(c.cap));
    wait_until([&] { return running.load() == side_by_side; });
    EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(side_by_side));
    gate.open();
    // The calls use the gate and counters by reference, and these are destroyed before the pool,
    // so every call must be done before the scope ends.
    wait_until([&] { return done.load() == c.calls; });
    EXPECT_EQ(pool.peak_thread_count(), static_cast<std::size_t>(side_by_side));
  }
}

TEST(BlockingPool, IdleThreadsEndAndWorkStartsOneAgain) {
  BlockingPool pool(4, std::chrono::milliseconds(20), "test");
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    pool.post([&] {
      gate.wait();
      ++done;
    });
  }
  // Each call is stuck at the gate and occupies a thread, so three calls need three. Without the
  // gate one thread could serve several and the peak might stay below 3.
  wait_until([&] { return pool.thread_count() == 3; });
  gate.open();
  wait_until([&] { return done.load() == 3; });
  wait_until([&] { return pool.thread_count() == 0; }, "idle threads to end");

  std::promise<void> ran;
  auto future = ran.get_future();
  pool.post([&ran] { ran.set_value(); });
  wait_result(future);
  // The peak is a high-water mark: it stays 3 after the pool has shrunk to no threads and started
  // one again.
  EXPECT_EQ(pool.peak_thread_count(), 3u);
}

// Stopping lets running calls finish, drops the queued ones unrun (destroying what they hold)
// and refuses later work.
TEST(BlockingPool, StopFinishesRunningCallsAndDropsQueuedOnes) {
  BlockingPool pool(1, std::chrono::hours(1), "test");
  Gate gate;
  std::promise<void> started;
  auto started_future = started.get_future();
  std::atomic<bool> first_done{false};
  std::atomic<int> ran_later{0};
  auto held = std::make_shared<int>(0);
  pool.post([&] {
    started.set_value();
    gate.wait();
    first_done = true;
  });
  // The first call must be running before stop() is called; while still queued it could be dropped
  // unrun.
  wait_result(started_future);
  pool.post([&ran_later, held] { ++ran_later; });
  // One reference is the test's own and one belongs to the queued closure, so a count back at 1
  // later proves that the closure was destroyed.
  EXPECT_EQ(held.use_count(), 2);

  // stop() blocks until the running call ends, and that call waits for the gate this thread opens.
  // Calling it here directly would deadlock.
  std::thread stopper([&] { pool.stop(); });
  // stop() waits for the running call.
  std::this_thread::sleep_for(10ms);
  gate.open();
  stopper.join();
  EXPECT_TRUE(first_done);
  EXPECT_EQ(ran_later.load(), 0);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(pool.thread_count(), 0u);

  pool.post([&ran_later, held] { ++ran_later; });
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(ran_later.load(), 0);
}

TEST(BlockingPool, AnEscapedExceptionIsLoggedAndTheThreadCarriesOn) {
  std::mutex mutex;
  std::vector<std::string> lines;
  set_spawn_logger([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    // The pool is destroyed at the end of this scope, before the logger is cleared and lines is
    // read without the mutex.
    BlockingPool pool(1, std::chrono::hours(1), "test");
    pool.post([] { throw std::runtime_error("disk gone"); });
    std::promise<void> ran;
    auto future = ran.get_future();
    pool.post([&ran] { ran.set_value(); });
    wait_result(future);
    EXPECT_EQ(pool.peak_thread_count(), 1u);
  }
  set_spawn_logger(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "task `blocking call` failed: disk gone");
}

}  // namespace
}  // namespace quorvel::platform
