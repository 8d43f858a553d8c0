#pragma once

// Sleeping and time limits for coroutines.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>

namespace quorvel::platform {

// Waits on a steady timer of the caller's executor; cancellation ends it with operation_aborted.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

namespace detail {

template <class T>
struct Outcome {
  std::exception_ptr error;
  std::optional<T> value;
};

// Turns a failure into a value, so a race against a timer ends when op ends, however it ends.
template <class T>
boost::asio::awaitable<Outcome<T>> capture_outcome(boost::asio::awaitable<T> op) {
  Outcome<T> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

// Runs op with a time limit: its value, or none when the limit passed first (op is then
// cancelled, and waited for: it must end promptly on cancellation). An exception from op is
// rethrown at once. A value op produced after losing to the timer is dropped.
template <class T>
requires(!std::is_void_v<T>) boost::asio::awaitable<std::optional<T>> with_timeout(
    boost::asio::awaitable<T> op, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<detail::Outcome<T>> finished;
  try {
    auto winner = co_await (detail::capture_outcome(std::move(op)) || sleep_for(limit));
    if (winner.index() == 0) finished.emplace(std::move(std::get<0>(winner)));
  } catch (const boost::asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
  if (!finished) co_return std::nullopt;
  if (finished->error) std::rethrow_exception(finished->error);
  co_return std::move(finished->value);
}

// The same for an operation without a value: true when it finished within the limit.
boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                          std::chrono::steady_clock::duration limit);

}  // namespace quorvel::platform
