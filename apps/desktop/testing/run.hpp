// Running coroutines from a test's thread: on the program's runtime (run_sync) or on worker
// threads of the test's own (IoThreads), each on a strand, as the program runs its tasks. A
// task that never ends aborts the test run with a message instead of hanging it.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvel::testing {

// Generous: only a fault makes a test wait this long.
inline constexpr std::chrono::seconds kTaskLimit{120};

// Ends the test run with "test hung: <what>".
[[noreturn]] void hung(const char* what);

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

}  // namespace detail

// Runs `task` on a new strand of `ex` and waits for its result (an exception is rethrown here).
// Works for results that cannot be default-constructed, such as an open stream.
template <class T>
T run_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task,
         std::chrono::seconds limit = kTaskLimit) {
  auto strand = boost::asio::make_strand(ex);
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(strand, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) hung("task");
    future.get();
  } else {
    auto future = boost::asio::co_spawn(strand, detail::as_optional(std::move(task)),
                                        boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) hung("task");
    return std::move(*future.get());
  }
}

// run_on the program's runtime (platform::runtime_executor()).
boost::asio::any_io_executor runtime();
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  return run_on(runtime(), std::move(task));
}

// Worker threads of a test's own io_context (four by default, so that tasks on different
// strands really run side by side), stopped and joined at the end.
class IoThreads {
 public:
  explicit IoThreads(std::size_t n = 4);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::strand<boost::asio::any_io_executor> strand() {
    return boost::asio::make_strand(executor());
  }
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = kTaskLimit) {
    return run_on(executor(), std::move(task), limit);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace quorvel::testing
