// Tasks started on one executor and waited for together, e.g. the probes of one discovery
// source. A task's escaped exception ends that task only.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/async.hpp"

namespace quorvel::platform {

// Held by shared_ptr: each running task keeps the group alive.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  void start(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
  // Returns once every task started so far (and any started meanwhile) has ended.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<std::size_t> count_{0};
  WakeUp done_;
};

}  // namespace quorvel::platform
