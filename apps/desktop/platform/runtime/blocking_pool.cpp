#include "runtime/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "runtime/runtime.hpp"

namespace quorvel::platform {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_limit,
                           std::string thread_name)
    : max_threads_(std::max<std::size_t>(1, max_threads)),
      idle_limit_(idle_limit),
      thread_name_(thread_name.substr(0, 15)) {}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::post(Work work) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(work));
    ended.swap(ended_);
    // A thread that is running a call takes more work only when it is done: start one more
    // while the queue is longer than the threads asleep can take at once.
    if (queue_.size() > waiting_ && threads_.size() < max_threads_) {
      try {
        threads_.reserve(threads_.size() + 1);
        threads_.emplace_back([this] { run(std::this_thread::get_id()); });
        peak_ = std::max(peak_, threads_.size());
      } catch (...) {
        // Without a thread to run it, the work would wait for ever.
        if (threads_.empty()) {
          queue_.pop_back();
          throw;
        }
      }
    }
    if (waiting_ > 0) ready_.notify_one();
  }
  join_all(ended);
}

void BlockingPool::run(std::thread::id self) {
  pthread_setname_np(pthread_self(), thread_name_.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (queue_.empty()) {
      ++waiting_;
      const bool woken =
          ready_.wait_for(lock, idle_limit_, [this] { return stopping_ || !queue_.empty(); });
      --waiting_;
      if (woken) continue;
      // Idle for long enough: end, and leave this thread's handle to be joined by the next
      // post() or by stop().
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [self](const std::thread& t) { return t.get_id() == self; });
      if (it != threads_.end()) {
        ended_.push_back(std::move(*it));
        threads_.erase(it);
      }
      return;
    }
    Work work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      log_task_failure("blocking call", std::current_exception());
    }
    // What the work holds goes away outside the lock.
    work = nullptr;
    lock.lock();
  }
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
    threads_.clear();
    std::move(ended_.begin(), ended_.end(), std::back_inserter(threads));
    ended_.clear();
    ready_.notify_all();
  }
  join_all(threads);
  {
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
  }
  // The dropped work goes away here, outside the lock.
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t BlockingPool::peak_thread_count() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void BlockingPool::join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

}  // namespace quorvel::platform
