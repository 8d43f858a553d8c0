// One install job running in this process: the cancel state that a cancel request and the
// pipeline's commit race for, and the wake-up of whoever waits for a cancel request.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/runtime/async.hpp"

namespace quorvel::agent {

// The state only ever moves away from `running`, by compare-and-swap.
enum class CancelState : std::uint8_t {
  running = 0,
  cancel_requested = 1,
  committed = 2,  // the build is already going to the Vantle
};

struct JobHandle {
  std::atomic<std::uint8_t> cancel_state{0};
  // Woken after a cancel request; a wake-up given while nobody waits is not kept.
  platform::WaiterList wake;

  CancelState state() const { return static_cast<CancelState>(cancel_state.load()); }

  // running -> cancel_requested, then wakes every waiter. Gives the state found: `running` when
  // this call made the request.
  CancelState request_cancel() {
    std::uint8_t expected = 0;
    if (cancel_state.compare_exchange_strong(expected, 1)) {
      wake.notify_all();
      return CancelState::running;
    }
    return static_cast<CancelState>(expected);
  }

  // running -> committed; false when a cancel was requested first.
  bool commit() {
    std::uint8_t expected = 0;
    return cancel_state.compare_exchange_strong(expected, 2);
  }
};

}  // namespace quorvel::agent
