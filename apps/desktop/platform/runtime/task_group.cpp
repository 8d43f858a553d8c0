/*
 * Counts running tasks and lets a coroutine wait until none are left.
 */
#include "runtime/task_group.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace quorvel::platform {

void TaskGroup::start(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
  count_.fetch_add(1);
  boost::asio::co_spawn(ex, std::move(task), [self = shared_from_this()](std::exception_ptr) {
    // fetch_sub returns the previous count, so 1 means the last task ended.
    if (self->count_.fetch_sub(1) == 1) self->done_.notify();
  });
}

boost::asio::awaitable<void> TaskGroup::wait() {
  while (count_.load() > 0) co_await done_.wait();
}

}  // namespace quorvel::platform
