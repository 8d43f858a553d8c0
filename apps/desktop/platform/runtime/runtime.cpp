/*
 * Creates the io_context with its worker threads and the blocking pool lazily, each at its first
 * use, and hands out references to them. Both live behind one mutex, with atomic copies of their
 * pointers so that later calls skip the lock. Tasks are spawned on a strand of their own, and an
 * exception that escapes a task or a handler ends up as one logged line. Shutdown takes both
 * objects out of the shared state before it stops them, so a later use builds new ones.
 */
#include "runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace quorvel::platform {

namespace {

// Counts the processors this process may run on, which an affinity mask can make fewer than the
// machine has. The fallback may report 0 when the number is unknown, hence the floor of 1.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

struct Runtime {
  // The guard counts as outstanding work, so run() does not return while the queue is empty. It is
  // built from io, which must therefore be declared before it.
  explicit Runtime(std::size_t workers) : guard(io.get_executor()) {
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([this] { run_worker(); });
    }
  }

  void run_worker() {
    pthread_setname_np(pthread_self(), "quorvel-rt");
    for (;;) {
      try {
        // Returns normally once the context is stopped; after an exception it can be called again
        // without a restart, so the loop simply re-enters it.
        io.run();
        return;
      } catch (...) {
        // A handler that throws must not end the worker or the process.
        log_task_failure("io worker", std::current_exception());
      }
    }
  }

  void stop() {
    guard.reset();
    // Handlers still queued are not run; they are destroyed with the io_context.
    io.stop();
    for (auto& t : threads) t.join();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

// Process-wide state, deliberately never destroyed: workers may still run while static
// destructors do at exit, so nothing they use may go away under them.
struct Globals {
  std::mutex runtime_mutex;
  Runtime* runtime = nullptr;
  std::atomic<Runtime*> runtime_ptr{nullptr};
  BlockingPool* pool = nullptr;
  std::atomic<BlockingPool*> pool_ptr{nullptr};
  std::mutex logger_mutex;
  std::shared_ptr<const SpawnLogger> logger;
};

Globals& globals() {
  static Globals* g = new Globals;
  return *g;
}

Runtime& runtime() {
  Globals& g = globals();
  // Acquire pairs with the release store below, so a caller that sees the pointer also sees the
  // finished Runtime.
  if (Runtime* r = g.runtime_ptr.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(g.runtime_mutex);
  if (!g.runtime) {
    g.runtime = new Runtime(kRuntimeWorkers);
    g.runtime_ptr.store(g.runtime, std::memory_order_release);
  }
  return *g.runtime;
}

void default_log(std::string_view line) {
  // A string_view need not end in a null character, so the length is passed explicitly.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace

boost::asio::io_context& runtime_context() {
  return runtime().io;
}

boost::asio::any_io_executor runtime_executor() {
  return runtime().io.get_executor();
}

std::size_t runtime_worker_count() {
  return runtime().threads.size();
}

BlockingPool& blocking_pool() {
  Globals& g = globals();
  if (auto* p = g.pool_ptr.load(std::memory_order_acquire)) return *p;
  std::lock_guard lock(g.runtime_mutex);
  if (!g.pool) {
    // With 2 usable processors the cap is 4 threads, with 16 it is 16.
    g.pool = new BlockingPool(std::max<std::size_t>(4, usable_processors()), kBlockingIdleLimit,
                              "quorvel-block");
    g.pool_ptr.store(g.pool, std::memory_order_release);
  }
  return *g.pool;
}

void shutdown_runtime() {
  Globals& g = globals();
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<BlockingPool> pool;
  {
    std::lock_guard lock(g.runtime_mutex);
    rt.reset(std::exchange(g.runtime, nullptr));
    pool.reset(std::exchange(g.pool, nullptr));
    g.runtime_ptr.store(nullptr, std::memory_order_release);
    g.pool_ptr.store(nullptr, std::memory_order_release);
  }
  // Joined outside the lock: a worker that is still finishing may call runtime_context().
  // Workers first, so no task hands the pool new work while it stops.
  if (rt) rt->stop();
  // Waits for running calls, whose completions are still posted to the io_context, so rt must
  // outlive this.
  if (pool) pool->stop();
  // The pool's abandoned work holds handlers bound to the io_context: destroy it first.
  pool.reset();
  rt.reset();
}

void set_spawn_logger(SpawnLogger logger) {
  auto next = logger ? std::make_shared<const SpawnLogger>(std::move(logger)) : nullptr;
  Globals& g = globals();
  std::lock_guard lock(g.logger_mutex);
  g.logger = std::move(next);
}

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_task_failure(std::string_view name, std::exception_ptr error) {
  const std::string line = fmt::format("task `{}` failed: {}", name, exception_text(error));
  std::shared_ptr<const SpawnLogger> logger;
  {
    Globals& g = globals();
    std::lock_guard lock(g.logger_mutex);
    // The copy keeps the logger alive if it is replaced meanwhile, and lets it run without the
    // lock held.
    logger = g.logger;
  }
  try {
    if (logger) {
      (*logger)(line);
    } else {
      default_log(line);
    }
  } catch (...) {
    default_log(line);
  }
}

void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name) {
  boost::asio::co_spawn(boost::asio::make_strand(std::move(ex)), std::move(task),
                        [name = std::move(name)](std::exception_ptr error) {
                          if (error) log_task_failure(name, error);
                        });
}

}  // namespace quorvel::platform
