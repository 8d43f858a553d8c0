#pragma once

// Helpers for the runtime tests: the toolkit's worker threads, bounded waits, and failures
// noted where they were caught.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "run.hpp"

namespace quorvel::platform::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Generous: only a fault makes a test wait this long, and then it is reported as hung.
inline constexpr auto kDeadline = 20s;

using ::quorvel::testing::hung;
// Four worker threads, so that tasks on different strands really run side by side.
using ::quorvel::testing::IoThreads;

template <class T>
T wait_result(std::future<T>& future, const char* what = "task") {
  if (future.wait_for(kDeadline) != std::future_status::ready) hung(what);
  return future.get();
}

// What a task's exception was, noted on the thread that caught it. Exception objects are not
// handed to the test thread: libstdc++ counts exception_ptr references in code TSan cannot see,
// so sharing one across threads reads as a race.
struct Failure {
  bool aborted = false;  // operation_aborted, as a cancelled wait ends
  std::string what;
};

inline Failure describe(std::exception_ptr e) {
  Failure f;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    f.aborted = err.code() == asio::error::operation_aborted;
    f.what = err.what();
  } catch (const std::exception& err) {
    f.what = err.what();
  } catch (...) {
    f.what = "unknown";
  }
  return f;
}

// Thrown on the test thread by run_on() when the task failed.
struct TaskFailed : std::runtime_error {
  explicit TaskFailed(Failure f) : std::runtime_error(f.what), failure(std::move(f)) {}
  Failure failure;
};

template <class T>
struct TaskOutcome {
  std::optional<T> value;
  std::optional<Failure> failure;
};

// Runs make_task() on a new strand of ex and returns its result; a failure is thrown as
// TaskFailed.
template <class F>
auto run_on(asio::any_io_executor ex, F make_task) {
  using T = typename std::invoke_result_t<F&>::value_type;
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  auto future = asio::co_spawn(
      asio::make_strand(ex),
      [make_task = std::move(make_task)]() mutable -> asio::awaitable<TaskOutcome<Stored>> {
        TaskOutcome<Stored> out;
        try {
          if constexpr (std::is_void_v<T>) {
            co_await make_task();
            out.value.emplace(true);
          } else {
            out.value.emplace(co_await make_task());
          }
        } catch (...) {
          out.failure = describe(std::current_exception());
        }
        co_return out;
      },
      asio::use_future);
  auto out = wait_result(future);
  if (out.failure) throw TaskFailed(*out.failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

// The failure of a task expected to fail (a test failure when it does not).
template <class F>
Failure failure_of(asio::any_io_executor ex, F make_task) {
  try {
    run_on(ex, std::move(make_task));
  } catch (const TaskFailed& e) {
    return e.failure;
  }
  ADD_FAILURE() << "the task did not fail";
  return {};
}

// Polls from the test thread until pred holds.
inline void wait_until(const std::function<bool()>& pred, const char* what = "condition") {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) hung(what);
    std::this_thread::sleep_for(200us);
  }
}

// True when e holds the operation_aborted error of a cancelled wait. Call it where e was caught.
inline bool is_aborted(std::exception_ptr e) {
  return e && describe(e).aborted;
}

// Lets other work run; the task may continue on another thread.
inline asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace quorvel::platform::test
