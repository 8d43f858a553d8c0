/*
 * Waits on a steady timer, and puts a time limit on a valueless operation by passing it, as a
 * monostate, through the header's template.
 */
#include "runtime/timeout.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::platform {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

asio::awaitable<std::monostate> as_value(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::monostate{};
}

}  // namespace

asio::awaitable<bool> with_timeout(asio::awaitable<void> op,
                                   std::chrono::steady_clock::duration limit) {
  // as_value makes this an awaitable<monostate>, which selects the template instead of calling
  // this overload again.
  auto done = co_await with_timeout(as_value(std::move(op)), limit);
  co_return done.has_value();
}

}  // namespace quorvel::platform
