#pragma once

// Asynchronous locks and wake-ups for coroutines on the multi-threaded runtime.
//
// Every wait completes promptly with operation_aborted when it is cancelled, through its handler's
// cancellation slot or as the losing branch of an awaitable_operators race (`||`). Nothing is lost
// to a cancellation that races a grant: a lock or a permit handed to a waiter that turns out to be
// cancelled goes to the next waiter, and a wake-up's permit is put back.
//
// Two ways to wait:
//  - the coroutine forms (lock(), acquire(), wait()) honour the calling coroutine's cancellation
//    state: they throw operation_aborted when it is cancelled on entry or by the time a grant
//    resumes it, and then pass on what they were granted. Run such coroutines on a strand (spawn()
//    does), as Asio's cancellation of `||` branches needs on a multi-threaded io_context.
//  - the async_* forms take any completion token; a grant that wins against a late cancellation
//    completes with success and its result (guard, permit) is the caller's.
//
// Waiters are served in FIFO order; completions are always posted to the waiter's executor, never
// run inside notify()/unlock(), and only after the primitive's own lock is released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace quorvel::platform {

namespace detail {
class MutexCore;
class SemaphoreCore;
}  // namespace detail

// Ownership of an AsyncMutex. Empty when default-constructed or moved from.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  AsyncLockGuard(AsyncLockGuard&& other) noexcept = default;
  AsyncLockGuard& operator=(AsyncLockGuard&& other) noexcept;
  ~AsyncLockGuard() { unlock(); }

  bool owns_lock() const noexcept { return core_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }
  // Releases early: the lock goes to the first waiter, if any.
  void unlock() noexcept;

 private:
  friend class detail::MutexCore;
  explicit AsyncLockGuard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::MutexCore> core_;
};

// One permit of an AsyncSemaphore, given back on destruction.
class AsyncSemaphorePermit {
 public:
  AsyncSemaphorePermit() = default;
  AsyncSemaphorePermit(AsyncSemaphorePermit&& other) noexcept = default;
  AsyncSemaphorePermit& operator=(AsyncSemaphorePermit&& other) noexcept;
  ~AsyncSemaphorePermit() { release(); }

  bool holds() const noexcept { return core_ != nullptr; }
  explicit operator bool() const noexcept { return holds(); }
  void release() noexcept;

 private:
  friend class detail::SemaphoreCore;
  explicit AsyncSemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core)
      : core_(std::move(core)) {}
  std::shared_ptr<detail::SemaphoreCore> core_;
};

namespace detail {

template <class... Args>
class WaitQueue;

// One queued wait. Its queue fields belong to the owning primitive's mutex.
template <class... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Posts the result to the waiting handler's executor.
  virtual void complete(boost::system::error_code ec, Args... args) = 0;

 private:
  friend class WaitQueue<Args...>;
  bool queued_ = false;
  typename std::list<std::shared_ptr<Waiter>>::iterator pos_{};
};

// Keeps the handler's executor from running out of work while the handler waits.
template <class Executor>
auto track_work(const Executor& ex) {
  if constexpr (boost::asio::execution::is_executor<Executor>::value) {
    return boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
  } else {
    return boost::asio::make_work_guard(ex);
  }
}

template <class Work>
auto work_executor(const Work& work) {
  if constexpr (boost::asio::execution::is_executor<Work>::value) {
    return work;
  } else {
    return work.get_executor();
  }
}

template <class Handler, class... Args>
class HandlerWaiter final : public Waiter<Args...> {
 public:
  explicit HandlerWaiter(Handler handler)
      : work_(track_work(boost::asio::get_associated_executor(handler))),
        handler_(std::move(handler)) {}

  void complete(boost::system::error_code ec, Args... args) override {
    boost::asio::post(work_executor(*work_),
                      [handler = std::move(handler_), ec, ... args = std::move(args)]() mutable {
                        std::move(handler)(ec, std::move(args)...);
                      });
    work_.reset();
  }

 private:
  using Work =
      decltype(track_work(std::declval<const boost::asio::associated_executor_t<Handler>&>()));
  std::optional<Work> work_;
  Handler handler_;
};

template <class... Args>
class WaitQueue {
 public:
  using Node = std::shared_ptr<Waiter<Args...>>;

  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }

  void push(Node node) {
    Waiter<Args...>* w = node.get();
    w->pos_ = list_.insert(list_.end(), std::move(node));
    w->queued_ = true;
  }

  Node pop() {
    if (list_.empty()) return nullptr;
    Node node = std::move(list_.front());
    list_.pop_front();
    node->queued_ = false;
    return node;
  }

  // False when the node was already granted (or never queued).
  bool remove(const Node& node) {
    if (!node->queued_) return false;
    node->queued_ = false;
    list_.erase(node->pos_);
    return true;
  }

  std::list<Node> take_all() {
    for (auto& node : list_) node->queued_ = false;
    return std::exchange(list_, {});
  }

 private:
  std::list<Node> list_;
};

// The shared part of every primitive: its mutex, its FIFO of waiters and their cancellation.
template <class... Args>
class WaitCore : public std::enable_shared_from_this<WaitCore<Args...>> {
 public:
  using Node = std::shared_ptr<Waiter<Args...>>;
  using Signature = void(boost::system::error_code, Args...);
  template <class Handler>
  using HandlerNode = HandlerWaiter<Handler, Args...>;

  virtual ~WaitCore() = default;

  // Completes a still-queued waiter with operation_aborted; a granted one keeps its grant.
  void cancel(const Node& node) {
    bool removed;
    {
      std::lock_guard lock(mutex_);
      removed = queue_.remove(node);
    }
    if (removed) node->complete(boost::asio::error::operation_aborted, Args{}...);
  }

  // For the primitive's destruction: no waiter is left hanging.
  void abort_all() {
    std::list<Node> all;
    {
      std::lock_guard lock(mutex_);
      all = queue_.take_all();
    }
    for (auto& node : all) node->complete(boost::asio::error::operation_aborted, Args{}...);
  }

  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 protected:
  // Caller holds mutex_. The slot handler is installed before the node can be granted.
  void enqueue_locked(Node node, boost::asio::cancellation_slot slot) {
    if (slot.is_connected()) {
      slot.template emplace<CancelWait>(this->weak_from_this(),
                                        std::weak_ptr<Waiter<Args...>>(node));
    }
    queue_.push(std::move(node));
  }

  mutable std::mutex mutex_;
  WaitQueue<Args...> queue_;

 private:
  // Lives in the waiter's cancellation slot, possibly past the wait: holds only weak references.
  struct CancelWait {
    CancelWait(std::weak_ptr<WaitCore> core, std::weak_ptr<Waiter<Args...>> node)
        : core_(std::move(core)), node_(std::move(node)) {}

    void operator()(boost::asio::cancellation_type_t type) {
      if (type == boost::asio::cancellation_type::none) return;
      auto core = core_.lock();
      auto node = node_.lock();
      if (core && node) core->cancel(node);
    }

    std::weak_ptr<WaitCore> core_;
    std::weak_ptr<Waiter<Args...>> node_;
  };
};

template <class Core, class Token, class... Extra>
auto async_wait_on(std::shared_ptr<Core> core, Token&& token, Extra... extra) {
  return boost::asio::async_initiate<Token, typename Core::Signature>(
      [](auto handler, std::shared_ptr<Core> core, Extra... extra) {
        using Handler = std::decay_t<decltype(handler)>;
        boost::asio::cancellation_slot slot =
            boost::asio::get_associated_cancellation_slot(handler);
        typename Core::Node node =
            std::make_shared<typename Core::template HandlerNode<Handler>>(std::move(handler));
        core->start_wait(std::move(node), slot, extra...);
      },
      token, std::move(core), std::move(extra)...);
}

class MutexCore final : public WaitCore<AsyncLockGuard> {
 public:
  void start_wait(Node node, boost::asio::cancellation_slot slot);
  std::optional<AsyncLockGuard> try_lock();
  void unlock();
  bool is_locked() const;

 private:
  std::shared_ptr<MutexCore> self();
  bool locked_ = false;
};

class SemaphoreCore final : public WaitCore<AsyncSemaphorePermit> {
 public:
  explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}
  void start_wait(Node node, boost::asio::cancellation_slot slot);
  std::optional<AsyncSemaphorePermit> try_acquire();
  void release();
  std::size_t available() const;

 private:
  std::shared_ptr<SemaphoreCore> self();
  std::size_t permits_;
};

class WakeCore final : public WaitCore<> {
 public:
  void start_wait(Node node, boost::asio::cancellation_slot slot);
  void notify();
  bool try_take();

 private:
  bool permit_ = false;
};

class EventCore final : public WaitCore<> {
 public:
  void start_wait(Node node, boost::asio::cancellation_slot slot);
  void set();
  bool is_set() const;

 private:
  bool set_ = false;
};

class WaiterListCore final : public WaitCore<> {
 public:
  void start_wait(Node node, boost::asio::cancellation_slot slot,
                  std::optional<std::uint64_t> since);
  void notify_all();
  std::uint64_t generation() const;

 private:
  std::uint64_t generation_ = 0;
};

}  // namespace detail

// FIFO asynchronous mutex. Unlocking hands the lock straight to the first waiter, so no later
// locker can overtake a queued one.
class AsyncMutex {
 public:
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<AsyncLockGuard> lock();
  // Completion signature void(error_code, AsyncLockGuard).
  template <class Token>
  auto async_lock(Token&& token) {
    return detail::async_wait_on(core_, std::forward<Token>(token));
  }
  std::optional<AsyncLockGuard> try_lock();

  bool is_locked() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::MutexCore> core_;
};

// Counting semaphore with FIFO grants.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  boost::asio::awaitable<AsyncSemaphorePermit> acquire();
  // Completion signature void(error_code, AsyncSemaphorePermit).
  template <class Token>
  auto async_acquire(Token&& token) {
    return detail::async_wait_on(core_, std::forward<Token>(token));
  }
  // Succeeds only when a permit is free and nobody queues ahead.
  std::optional<AsyncSemaphorePermit> try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

// One-permit wake-up: notify() wakes the first waiter, or, when nobody waits, keeps one permit
// (at most one) that ends the next wait at once.
class WakeUp {
 public:
  WakeUp();
  ~WakeUp();
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  void notify();
  boost::asio::awaitable<void> wait();
  // True when woken, false when the duration passed first (a permit is never lost to the timer).
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);
  // Completion signature void(error_code).
  template <class Token>
  auto async_wait(Token&& token) {
    return detail::async_wait_on(core_, std::forward<Token>(token));
  }
  // Takes a kept permit without waiting.
  bool try_wait();

  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::WakeCore> core_;
};

// One-shot event: set() wakes every current waiter and every later wait returns at once.
class BroadcastEvent {
 public:
  BroadcastEvent();
  ~BroadcastEvent();
  BroadcastEvent(const BroadcastEvent&) = delete;
  BroadcastEvent& operator=(const BroadcastEvent&) = delete;

  void set();
  bool is_set() const;
  boost::asio::awaitable<void> wait();
  // Completion signature void(error_code).
  template <class Token>
  auto async_wait(Token&& token) {
    return detail::async_wait_on(core_, std::forward<Token>(token));
  }

  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::EventCore> core_;
};

// Broadcast waiter list: notify_all() wakes the waiters present at that moment and keeps no
// memory. To not miss a notification between checking a condition and waiting, take a ticket
// before the check and wait(ticket): it returns at once if notify_all() ran since the ticket.
class WaiterList {
 public:
  struct Ticket {
    std::uint64_t generation;
  };

  WaiterList();
  ~WaiterList();
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;

  void notify_all();
  Ticket ticket() const;
  boost::asio::awaitable<void> wait();
  boost::asio::awaitable<void> wait(Ticket since);
  // Completion signature void(error_code).
  template <class Token>
  auto async_wait(Token&& token) {
    return detail::async_wait_on(core_, std::forward<Token>(token), std::optional<std::uint64_t>());
  }

  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::WaiterListCore> core_;
};

}  // namespace quorvel::platform
