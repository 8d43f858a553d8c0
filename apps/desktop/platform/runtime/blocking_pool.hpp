// A pool of threads for blocking calls that holds no thread it does not need: a thread starts
// when work arrives and no thread is free to take it (up to a cap), and a thread that has had
// nothing to do for `idle_limit` ends. A waiting thread sleeps on a condition variable with no
// periodic wake-up, so a program that is mostly idle pays nothing for the pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform {

class BlockingPool {
 public:
  using Work = std::move_only_function<void()>;

  // Threads are named `thread_name` (at most 15 characters are kept).
  BlockingPool(std::size_t max_threads, std::chrono::steady_clock::duration idle_limit,
               std::string thread_name);
  // Stops and joins (see stop()).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs work on a pool thread, first come first served. An exception that escapes it is logged
  // as the task "blocking call". After stop() the work is dropped unrun.
  void post(Work work);

  // Starts no more work: the calls that are running finish, the queued ones are destroyed unrun
  // (on this thread, after every pool thread has ended), and every thread is joined. For
  // shutdown; the pool takes no work afterwards.
  void stop();

  // The threads alive now, those of them asleep waiting for work, and the most that were alive
  // at once.
  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;
  std::size_t peak_thread_count() const;

 private:
  void run(std::thread::id self);
  // Joins the threads that ended after their idle time; the caller holds no lock.
  static void join_all(std::vector<std::thread>& threads);

  const std::size_t max_threads_;
  const std::chrono::steady_clock::duration idle_limit_;
  const std::string thread_name_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Work> queue_;
  std::vector<std::thread> threads_;  // alive or ending
  std::vector<std::thread> ended_;    // ended by their idle time, not joined yet
  std::size_t waiting_ = 0;           // threads asleep in ready_ with nothing to do
  std::size_t peak_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvel::platform
