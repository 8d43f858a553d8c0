#pragma once

// A value that a blocking call makes at its first use, on the blocking pool, and that is kept:
// for what is too slow to make while a program starts but is needed by later work only.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/async.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::platform {

// T is what make() returns, a failure included (e.g. a std::expected): the outcome of the one
// call is kept and every caller gets it. Only an exception from make() is not kept: its caller
// gets it, and the next caller calls make() again.
template <class T>
class BlockingOnce {
 public:
  explicit BlockingOnce(std::function<T()> make) : state_(std::make_shared<State>()) {
    state_->make = std::move(make);
  }

  // Made already: get() never calls anything.
  static BlockingOnce ready(T value) {
    BlockingOnce once(nullptr);
    once.state_->value.emplace(std::move(value));
    once.state_->made.store(true, std::memory_order_release);
    return once;
  }

  // The value. The first call makes it on the blocking pool; calls made meanwhile wait for that
  // one call (holding no thread) and get its outcome; later calls return it at once. A caller
  // cancelled while another's call runs gets operation_aborted; the call itself runs to its end.
  boost::asio::awaitable<T> get() const { return get_from(state_); }

  bool is_made() const { return state_->made.load(std::memory_order_acquire); }

 private:
  struct State {
    AsyncMutex lock;  // held by the caller that makes the value, until it is kept
    std::function<T()> make;
    std::optional<T> value;  // written once under `lock`, before `made`
    std::atomic<bool> made{false};
  };

  // The state is held by the coroutine's frame, which lives until the blocking call returns
  // (blocking() is never abandoned midway), so the call may use it through a plain pointer.
  static boost::asio::awaitable<T> get_from(std::shared_ptr<State> state) {
    if (state->made.load(std::memory_order_acquire)) co_return *state->value;
    auto guard = co_await state->lock.lock();
    if (!state->made.load(std::memory_order_acquire)) {
      // A named task: g++ 12 mishandles init-captures of a lambda made inside a co_await.
      auto task = [raw = state.get()] { return raw->make(); };
      state->value.emplace(co_await blocking(std::move(task)));
      state->made.store(true, std::memory_order_release);
    }
    co_return *state->value;
  }

  std::shared_ptr<State> state_;
};

}  // namespace quorvel::platform
