#pragma once

// A value behind a plain mutex, reachable only inside with(f) for a plain callable f.
// A coroutine cannot be passed (its result would be an awaitable), so the lock can never be held
// across a co_await; nor can f hand out a reference that outlives the lock.

#include <concepts>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace quorvel::platform {

namespace detail {

template <class T>
struct IsAsioAwaitable : std::false_type {};
template <class T, class Executor>
struct IsAsioAwaitable<boost::asio::awaitable<T, Executor>> : std::true_type {};

template <class T>
concept AwaitableResult = IsAsioAwaitable<std::remove_cvref_t<T>>::value || requires(T&& t) {
  std::forward<T>(t).await_ready();
} || requires(T&& t) {
  std::forward<T>(t).operator co_await();
} || requires(T&& t) {
  operator co_await(std::forward<T>(t));
};

template <class F, class V>
concept PlainAccess = std::invocable<F&, V&> && !AwaitableResult<std::invoke_result_t<F&, V&>> &&
                      !std::is_reference_v<std::invoke_result_t<F&, V&>>;

}  // namespace detail

template <class T>
class Guarded {
 public:
  template <class... A>
  requires std::constructible_from<T, A...>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class F>
  requires detail::PlainAccess<F, T> std::invoke_result_t<F&, T&> with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::invoke(f, value_);
  }

  template <class F>
  requires detail::PlainAccess<F, const T> std::invoke_result_t<F&, const T&> with(F&& f)
  const {
    std::lock_guard lock(mutex_);
    return std::invoke(f, value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace quorvel::platform
