/*
 * Checks a wrapper that gives access to its value just through a callback run under a lock: at run
 * time with competing threads, at compile time by which callbacks with() accepts.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>

#include "runtime/guarded.hpp"

namespace quorvel::platform {
namespace {

struct State {
  int count = 0;
  std::string name;
};

TEST(Guarded, WithGivesExclusiveAccess) {
  Guarded<State> state;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) state.with([](State& s) { ++s.count; });
    });
  }
  for (auto& t : threads) t.join();
  // Four threads add 1000 each; an increment lost to a race would leave less than 4000.
  EXPECT_EQ(state.with([](const State& s) { return s.count; }), 4000);
}

TEST(Guarded, ConstructsInPlaceAndReturnsCopies) {
  const Guarded<std::vector<int>> values(3, 7);
  auto copy = values.with([](const std::vector<int>& v) { return v; });
  EXPECT_EQ(copy, (std::vector<int>{7, 7, 7}));
}

// The lock cannot be held across a co_await: a coroutine, or a reference escaping the lock, does
// not compile.
template <class G, class F>
concept CanUse = requires(G& g, F f) {
  // The concept turns false only if with() rejects the callback in its own signature or
  // constraints. A static_assert inside its body would stop compilation instead.
  g.with(f);
};

auto plain = [](State& s) { return s.count; };
auto coroutine = [](State&) -> boost::asio::awaitable<void> { co_return; };
auto leak = [](State& s) -> State& { return s; };

static_assert(CanUse<Guarded<State>, decltype(plain)>);
static_assert(!CanUse<Guarded<State>, decltype(coroutine)>);
static_assert(!CanUse<Guarded<State>, decltype(leak)>);

}  // namespace
}  // namespace quorvel::platform
