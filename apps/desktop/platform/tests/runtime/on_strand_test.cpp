#include "runtime/on_strand.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::platform {
namespace {

using namespace test;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<int> soon() {
  co_await asio::post(asio::use_awaitable);
  co_return 1;
}

asio::awaitable<int> never() {
  co_await sleep_for(1h);
  co_return 1;
}

// Which side of the race ended it: 0 the work on the other strand, 1 the other side.
asio::awaitable<std::size_t> race(asio::strand<asio::any_io_executor> strand,
                                  asio::awaitable<int> work) {
  auto other = asio::post(asio::use_awaitable);
  auto on_strand = await_on_strand(strand, std::move(work));
  auto winner = co_await (std::move(on_strand) || std::move(other));
  co_return winner.index();
}

TEST(AwaitOnStrand, ACancellationReachesTheWorkOnTheOtherStrand) {
  IoThreads io;
  auto strand = io.strand();
  EXPECT_EQ(run_on(io.executor(), [&] { return race(strand, never()); }), 1u);
}

// The work ends just as the awaiter is cancelled, thousands of times over four threads: the
// cancellation passed on must never reach the work's state after it was freed (ASan and TSan
// builds run this).
TEST(AwaitOnStrand, ACancellationAsTheWorkEndsTouchesNothingFreed) {
  IoThreads io;
  std::size_t work_won = 0;
  for (int round = 0; round < 3000; ++round) {
    auto strand = io.strand();
    work_won += run_on(io.executor(), [&] { return race(strand, soon()); }) == 0;
  }
  SUCCEED() << work_won << " rounds ended by the work";
}

}  // namespace
}  // namespace quorvel::platform
