#include <atomic>
#include <expected>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/blocking_once.hpp"
#include "runtime/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::platform {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;
using Outcome = std::expected<int, std::string>;

// A make() that holds its blocking-pool thread until the test opens the gate.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> calls{0};

  std::function<Outcome()> make(Outcome outcome) {
    return [this, outcome] {
      calls.fetch_add(1);
      if (opened.wait_for(kDeadline) != std::future_status::ready) hung("gate");
      return outcome;
    };
  }
};

void wait_until(const std::atomic<int>& n, int target) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (n.load() < target) {
    if (std::chrono::steady_clock::now() > until) hung("callers");
    std::this_thread::sleep_for(1ms);
  }
}

// Callers that arrive while the first call runs wait for it and all get its outcome, a failure
// as much as a value; nobody calls make() again, and later callers get the kept outcome.
TEST(BlockingOnce, CallersMeanwhileShareTheOneCallsOutcome) {
  const Outcome outcomes[] = {Outcome(42), std::unexpected(std::string("no store"))};
  for (const Outcome& outcome : outcomes) {
    SCOPED_TRACE(outcome ? "value" : "failure");
    IoThreads io;
    Gate gate;
    BlockingOnce<Outcome> once(gate.make(outcome));
    constexpr int kCallers = 8;
    std::atomic<int> entered{0};
    std::vector<std::future<Outcome>> got;
    for (int i = 0; i < kCallers; ++i) {
      got.push_back(asio::co_spawn(
          io.strand(),
          [&]() -> asio::awaitable<Outcome> {
            entered.fetch_add(1);
            co_return co_await once.get();
          },
          asio::use_future));
    }
    wait_until(entered, kCallers);
    wait_until(gate.calls, 1);
    std::this_thread::sleep_for(20ms);  // lets every caller reach its wait
    EXPECT_FALSE(once.is_made());
    gate.open.set_value();
    for (auto& f : got) EXPECT_EQ(wait_result(f), outcome);
    EXPECT_TRUE(once.is_made());
    EXPECT_EQ(io.run(once.get()), outcome);
    EXPECT_EQ(gate.calls.load(), 1);
  }
}

// A caller that gives up while another's call runs leaves that call and its other waiters be.
TEST(BlockingOnce, AWaiterCancelledMeanwhileDisturbsNobody) {
  IoThreads io;
  Gate gate;
  BlockingOnce<Outcome> once(gate.make(Outcome(7)));
  auto first = asio::co_spawn(io.strand(), once.get(), asio::use_future);
  wait_until(gate.calls, 1);
  auto gave_up = io.run([&]() -> asio::awaitable<bool> {
    auto r = co_await (once.get() || sleep_for(10ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(gave_up);
  auto second = asio::co_spawn(io.strand(), once.get(), asio::use_future);
  gate.open.set_value();
  EXPECT_EQ(wait_result(first), Outcome(7));
  EXPECT_EQ(wait_result(second), Outcome(7));
  EXPECT_EQ(gate.calls.load(), 1);
}

// An exception is its caller's alone: it is not kept, and the next caller calls make() again.
TEST(BlockingOnce, AnExceptionIsNotKept) {
  IoThreads io;
  std::atomic<int> calls{0};
  BlockingOnce<Outcome> once([&]() -> Outcome {
    if (calls.fetch_add(1) == 0) throw std::runtime_error("first call fails");
    return 5;
  });
  auto failure = io.run([&]() -> asio::awaitable<std::string> {
    try {
      co_await once.get();
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(failure, "first call fails");
  EXPECT_FALSE(once.is_made());
  EXPECT_EQ(io.run(once.get()), Outcome(5));
  EXPECT_EQ(io.run(once.get()), Outcome(5));
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace quorvel::platform
