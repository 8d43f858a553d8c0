#pragma once

// The process's asynchronous runtime: one io_context with a fixed number of worker threads, a
// separate blocking pool, the spawn helper for background tasks, and blocking() to run blocking
// calls off the workers. The program spends most of its life waiting, so the runtime is sized for
// that: the work is a handful of tasks at a time, bound by the network and the disk, so one
// worker serves it, and a second would only add wake-ups (work posted while a worker is idle
// wakes it); the blocking pool's threads start on demand and end when idle.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"

namespace quorvel::platform {

// The one io_context, created on first use with kRuntimeWorkers worker threads. Its workers run
// until shutdown_runtime().
inline constexpr std::size_t kRuntimeWorkers = 1;
boost::asio::io_context& runtime_context();
boost::asio::any_io_executor runtime_executor();
std::size_t runtime_worker_count();

// The pool for blocking calls (keyring, hashing, file work, notifications), created on first
// use: up to max(4, processors) threads, each started when work finds no thread free and ended
// after kBlockingIdleLimit without work.
inline constexpr std::chrono::seconds kBlockingIdleLimit{60};
BlockingPool& blocking_pool();

// Stops the workers and the blocking pool, joins their threads and destroys both; the next use
// creates them afresh. For process exit and tests: nothing may still be using the runtime.
void shutdown_runtime();

// Where spawn() reports a task's escaped exception; an empty function restores the default
// (a line on stderr).
using SpawnLogger = std::function<void(std::string_view)>;
void set_spawn_logger(SpawnLogger logger);

// The what() of an exception, or "unknown exception" for one that is not a std::exception.
std::string exception_text(std::exception_ptr error);

// Logs "task `name` failed: what()" where spawn() logs a task's escaped exception, for tasks
// that catch their own.
void log_task_failure(std::string_view name, std::exception_ptr error);

// Starts task detached on a new strand of ex. The strand serialises the task with its own
// races (`||`) and their cancellation, which Asio needs on a multi-threaded io_context; start
// every task that waits on the primitives of async.hpp this way. An exception that escapes the
// task is logged as "task `name` failed: what()" and goes no further.
void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name);

namespace detail {

template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<R> value;
};

template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

template <class F>
auto async_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(BlockingOutcome<R>)>(
      [](auto handler, F fn) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        blocking_pool().post(
            [fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
              BlockingOutcome<R> out;
              try {
                if constexpr (std::is_void_v<R>) {
                  fn();
                } else {
                  out.value.emplace(fn());
                }
              } catch (...) {
                out.error = std::current_exception();
              }
              // Resume the caller on its own executor, never on the pool thread.
              boost::asio::post(work.get_executor(),
                                [handler = std::move(handler), out = std::move(out)]() mutable {
                                  std::move(handler)(std::move(out));
                                });
              work.reset();
            });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace detail

// Runs fn() on the blocking pool and returns what it returns (an exception from fn is rethrown
// here), resuming on the caller's executor. The call is never abandoned midway: cancellation of
// the caller is not forwarded, and a race that loses to a timer still waits for fn to finish.
template <class F>
auto blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "blocking() returns values, not references");
  auto out = co_await detail::async_blocking(std::move(fn));
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

}  // namespace quorvel::platform
