/*
 * Implements the waits and grants behind the lock, semaphore, wake-up, event and waiter list. Each
 * core tests and changes its state and queue under one mutex, and completes granted waiters only
 * after releasing it. A coroutine form checks for cancellation, takes the quick path if its
 * primitive has one, and otherwise suspends through async_wait_on, which calls the core's
 * start_wait. Guards and permits share ownership of their core, so they stay usable after the
 * public object is destroyed; its destructor aborts the waits still queued.
 */
#include "runtime/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/timeout.hpp"

namespace quorvel::platform {

namespace asio = boost::asio;

namespace {

// `state` refers to the coroutine's live cancellation state, not a snapshot, so the tasks below
// can test the same variable again after a suspension.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

void throw_if_failed(boost::system::error_code ec) {
  if (ec) throw boost::system::system_error(ec);
}

// Delivers the error as a value beside the result, so a task already owns the guard or permit when
// it decides whether to throw.
constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

// ---- guards

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& other) noexcept {
  // Without this test, self-assignment would give up the lock. Otherwise the lock held so far is
  // released before the other is taken over.
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncLockGuard::unlock() noexcept {
  // Emptying core_ first makes a second unlock, such as the destructor's after an early release,
  // do nothing. The local pointer keeps the core alive through the call even if it was the last
  // owner.
  if (auto core = std::move(core_)) core->unlock();
}

AsyncSemaphorePermit& AsyncSemaphorePermit::operator=(AsyncSemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncSemaphorePermit::release() noexcept {
  if (auto core = std::move(core_)) core->release();
}

// ---- cores

namespace detail {

std::shared_ptr<MutexCore> MutexCore::self() {
  return std::static_pointer_cast<MutexCore>(shared_from_this());
}

// Tests locked_ again although lock_task has just tried: the holder may have unlocked in between.
// Testing and queueing under one hold of mutex_ means an unlock either sees this waiter or leaves
// the lock free for it.
void MutexCore::start_wait(Node node, asio::cancellation_slot slot) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      enqueue_locked(std::move(node), slot);
      return;
    }
    locked_ = true;
  }
  // The guard is made outside mutex_: dropping one calls unlock(), which takes that non-recursive
  // mutex again.
  node->complete({}, AsyncLockGuard(self()));
}

std::optional<AsyncLockGuard> MutexCore::try_lock() {
  {
    std::lock_guard lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
  }
  return AsyncLockGuard(self());
}

void MutexCore::unlock() {
  Node next;
  {
    std::lock_guard lock(mutex_);
    next = queue_.pop();
    // With a waiter the lock stays taken: it passes straight to that waiter.
    if (!next) locked_ = false;
  }
  if (next) next->complete({}, AsyncLockGuard(self()));
}

bool MutexCore::is_locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::shared_ptr<SemaphoreCore> SemaphoreCore::self() {
  return std::static_pointer_cast<SemaphoreCore>(shared_from_this());
}

void SemaphoreCore::start_wait(Node node, asio::cancellation_slot slot) {
  {
    std::lock_guard lock(mutex_);
    // release() raises permits_ only when nobody waits, so a free permit and a queued waiter do
    // not coexist. The queue test spells out the FIFO rule.
    if (permits_ == 0 || !queue_.empty()) {
      enqueue_locked(std::move(node), slot);
      return;
    }
    --permits_;
  }
  node->complete({}, AsyncSemaphorePermit(self()));
}

std::optional<AsyncSemaphorePermit> SemaphoreCore::try_acquire() {
  {
    std::lock_guard lock(mutex_);
    if (permits_ == 0 || !queue_.empty()) return std::nullopt;
    --permits_;
  }
  return AsyncSemaphorePermit(self());
}

void SemaphoreCore::release() {
  Node next;
  {
    std::lock_guard lock(mutex_);
    // A waiter receives the permit directly, without permits_ changing. With one permit held by A
    // while B and C wait, A's release serves B and B's serves C, both at 0; C's release brings the
    // count to 1.
    next = queue_.pop();
    if (!next) ++permits_;
  }
  if (next) next->complete({}, AsyncSemaphorePermit(self()));
}

std::size_t SemaphoreCore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

void WakeCore::start_wait(Node node, asio::cancellation_slot slot) {
  {
    std::lock_guard lock(mutex_);
    if (!permit_) {
      enqueue_locked(std::move(node), slot);
      return;
    }
    permit_ = false;
  }
  node->complete({});
}

void WakeCore::notify() {
  Node next;
  {
    std::lock_guard lock(mutex_);
    // Permits do not add up: three calls with nobody waiting leave permit_ true, which ends one
    // later wait, not three.
    next = queue_.pop();
    if (!next) permit_ = true;
  }
  if (next) next->complete({});
}

bool WakeCore::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

void EventCore::start_wait(Node node, asio::cancellation_slot slot) {
  {
    std::lock_guard lock(mutex_);
    if (!set_) {
      enqueue_locked(std::move(node), slot);
      return;
    }
  }
  node->complete({});
}

void EventCore::set() {
  std::list<Node> all;
  {
    std::lock_guard lock(mutex_);
    // Setting the flag and emptying the queue in one step leaves no gap: a waiter is either in
    // `all` or finds set_ true. A repeated set() finds an empty queue.
    set_ = true;
    all = queue_.take_all();
  }
  for (auto& node : all) node->complete({});
}

bool EventCore::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void WaiterListCore::start_wait(Node node, asio::cancellation_slot slot,
                                std::optional<std::uint64_t> since) {
  {
    std::lock_guard lock(mutex_);
    // Without a ticket the waiter always queues. With ticket 5 it queues while the generation is
    // still 5, and completes at once if a notify_all() has made it 6.
    if (!since || *since == generation_) {
      enqueue_locked(std::move(node), slot);
      return;
    }
  }
  node->complete({});
}

void WaiterListCore::notify_all() {
  std::list<Node> all;
  {
    std::lock_guard lock(mutex_);
    // Raised under the same lock that empties the queue, so a waiter holding an older ticket is
    // either woken here or turned back by start_wait.
    ++generation_;
    all = queue_.take_all();
  }
  for (auto& node : all) node->complete({});
}

std::uint64_t WaiterListCore::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

}  // namespace detail

// ---- coroutine forms (each takes its core by value: the frame must not point into the owner)

namespace {

asio::awaitable<AsyncLockGuard> lock_task(std::shared_ptr<detail::MutexCore> core) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) throw_aborted();
  // A free lock is taken without suspending. If this fails, start_wait decides again under the
  // core's mutex.
  if (auto guard = core->try_lock()) co_return std::move(*guard);
  auto [ec, guard] = co_await detail::async_wait_on(core, kTupleAwaitable);
  // Destroying the mutex also ends the wait with operation_aborted, so callers see it just like a
  // cancellation.
  throw_if_failed(ec);
  // Cancelled after the lock was handed over: unwinding drops the guard, which passes it on.
  if (cancelled(state)) throw_aborted();
  co_return std::move(guard);
}

asio::awaitable<AsyncSemaphorePermit> acquire_task(std::shared_ptr<detail::SemaphoreCore> core) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) throw_aborted();
  if (auto permit = core->try_acquire()) co_return std::move(*permit);
  auto [ec, permit] = co_await detail::async_wait_on(core, kTupleAwaitable);
  throw_if_failed(ec);
  if (cancelled(state)) throw_aborted();  // the permit goes back as it unwinds
  co_return std::move(permit);
}

asio::awaitable<void> wake_wait_task(std::shared_ptr<detail::WakeCore> core) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) throw_aborted();
  if (core->try_take()) co_return;
  auto [ec] = co_await detail::async_wait_on(core, kTupleAwaitable);
  throw_if_failed(ec);
  // Unlike a guard, a wake-up has no destructor to return it on unwinding. notify() hands it to
  // the next waiter, or keeps it when none is queued.
  if (cancelled(state)) {
    // Woken, but the caller will not see it: the permit goes back.
    core->notify();
    throw_aborted();
  }
}

asio::awaitable<bool> wake_wait_for_task(std::shared_ptr<detail::WakeCore> core,
                                         std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) throw_aborted();
  if (core->try_take()) co_return true;
  try {
    // The first branch to succeed cancels the other; index 0 is the wake-up, 1 the timer. A
    // wake-up granted just as the timer wins finds its branch cancelled, and wake_wait_task gives
    // it back.
    auto winner = co_await (wake_wait_task(core) || sleep_for(limit));
    co_return winner.index() == 0;
  } catch (const asio::multiple_exceptions& e) {
    // `||` throws its wrapper only when both branches fail, as when the caller is cancelled.
    // Rethrowing the first error spares callers from handling a second exception type.
    std::rethrow_exception(e.first_exception());
  }
}

asio::awaitable<void> event_wait_task(std::shared_ptr<detail::EventCore> core) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) throw_aborted();
  if (core->is_set()) co_return;
  auto [ec] = co_await detail::async_wait_on(core, kTupleAwaitable);
  throw_if_failed(ec);
  // Nothing has to be given back here: the event stays set for everyone else.
  if (cancelled(state)) throw_aborted();
}

asio::awaitable<void> list_wait_task(std::shared_ptr<detail::WaiterListCore> core,
                                     std::optional<std::uint64_t> since) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (cancelled(state)) throw_aborted();
  // There is no quick path, because the ticket must be compared under the core's mutex, which
  // start_wait does. A wake-up dropped by cancellation costs nobody else theirs, since
  // notify_all() woke the whole queue.
  auto [ec] = co_await detail::async_wait_on(core, kTupleAwaitable, since);
  throw_if_failed(ec);
  if (cancelled(state)) throw_aborted();
}

}  // namespace

// ---- AsyncMutex

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}
AsyncMutex::~AsyncMutex() {
  // Suspended tasks and outstanding guards own the core too, so both can finish after this object
  // is gone.
  core_->abort_all();
}
asio::awaitable<AsyncLockGuard> AsyncMutex::lock() {
  // The task starts only when awaited, so calling lock() and dropping the result takes nothing.
  return lock_task(core_);
}
std::optional<AsyncLockGuard> AsyncMutex::try_lock() {
  return core_->try_lock();
}
bool AsyncMutex::is_locked() const {
  return core_->is_locked();
}
std::size_t AsyncMutex::waiting() const {
  return core_->waiting();
}

// ---- AsyncSemaphore

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}
AsyncSemaphore::~AsyncSemaphore() {
  core_->abort_all();
}
asio::awaitable<AsyncSemaphorePermit> AsyncSemaphore::acquire() {
  return acquire_task(core_);
}
std::optional<AsyncSemaphorePermit> AsyncSemaphore::try_acquire() {
  return core_->try_acquire();
}
std::size_t AsyncSemaphore::available() const {
  // A snapshot: another thread may change the count before the caller uses it. try_acquire() tests
  // and takes in one step.
  return core_->available();
}
std::size_t AsyncSemaphore::waiting() const {
  return core_->waiting();
}

// ---- WakeUp

WakeUp::WakeUp() : core_(std::make_shared<detail::WakeCore>()) {}
WakeUp::~WakeUp() {
  core_->abort_all();
}
void WakeUp::notify() {
  core_->notify();
}
asio::awaitable<void> WakeUp::wait() {
  return wake_wait_task(core_);
}
asio::awaitable<bool> WakeUp::wait_for(std::chrono::steady_clock::duration limit) {
  return wake_wait_for_task(core_, limit);
}
bool WakeUp::try_wait() {
  return core_->try_take();
}
std::size_t WakeUp::waiting() const {
  return core_->waiting();
}

// ---- BroadcastEvent

BroadcastEvent::BroadcastEvent() : core_(std::make_shared<detail::EventCore>()) {}
BroadcastEvent::~BroadcastEvent() {
  // Waiters left over end with operation_aborted, so destruction is not mistaken for set().
  core_->abort_all();
}
void BroadcastEvent::set() {
  core_->set();
}
bool BroadcastEvent::is_set() const {
  return core_->is_set();
}
asio::awaitable<void> BroadcastEvent::wait() {
  return event_wait_task(core_);
}
std::size_t BroadcastEvent::waiting() const {
  return core_->waiting();
}

// ---- WaiterList

WaiterList::WaiterList() : core_(std::make_shared<detail::WaiterListCore>()) {}
WaiterList::~WaiterList() {
  core_->abort_all();
}
void WaiterList::notify_all() {
  core_->notify_all();
}
WaiterList::Ticket WaiterList::ticket() const {
  // Take it before testing the condition. Taken afterwards, it would already include a
  // notification that came in between, and the wait would sleep through it.
  return Ticket{core_->generation()};
}
asio::awaitable<void> WaiterList::wait() {
  return list_wait_task(core_, std::nullopt);
}
asio::awaitable<void> WaiterList::wait(Ticket since) {
  return list_wait_task(core_, since.generation);
}
std::size_t WaiterList::waiting() const {
  return core_->waiting();
}

}  // namespace quorvel::platform
