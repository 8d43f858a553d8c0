// The cases every waiting primitive of runtime/async.hpp must pass, run over a table of them:
// a cancelled wait leaves the queue and disturbs nobody, a wait that loses a race against a
// timer leaves nothing behind, and a grant handed to a waiter that is cancelled, or loses its
// race, before it resumes goes to the next waiter or is kept.
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/async.hpp"
#include "runtime/timeout.hpp"
#include "test_support.hpp"

namespace quorvel::platform {
namespace {

using namespace test;
using namespace boost::asio::experimental::awaitable_operators;

// One primitive as the cases see it: a wait, a grant that ends a wait, and what is left over.
class Primitive {
 public:
  virtual ~Primitive() = default;
  // Makes the next wait wait (a mutex or semaphore taken); nothing where every wait waits.
  virtual void block() {}
  // Waits; whatever the wait acquires is given back at once.
  virtual asio::awaitable<void> wait() = 0;
  // Ends one wait (the held lock or permit given back, a notification), or every wait.
  virtual void grant() = 0;
  virtual std::size_t waiting() const = 0;
  // A grant ends exactly one wait (lock, permit, wake-up) rather than every wait.
  virtual bool grants_one() const { return true; }
  // The waiter keeps what it was granted (a wake-up's permit) rather than giving it back.
  virtual bool waiter_keeps_grant() const { return false; }
  // Grants to be had without waiting (may take one).
  virtual int spare() { return 0; }
};

class Mutex final : public Primitive {
 public:
  void block() override { held_ = m_.try_lock(); }
  asio::awaitable<void> wait() override { co_await m_.lock(); }
  void grant() override { held_.reset(); }
  std::size_t waiting() const override { return m_.waiting(); }
  int spare() override { return m_.is_locked() ? 0 : 1; }

 private:
  AsyncMutex m_;
  std::optional<AsyncLockGuard> held_;
};

class Semaphore final : public Primitive {
 public:
  void block() override { held_ = sem_.try_acquire(); }
  asio::awaitable<void> wait() override { co_await sem_.acquire(); }
  void grant() override { held_.reset(); }
  std::size_t waiting() const override { return sem_.waiting(); }
  int spare() override { return static_cast<int>(sem_.available()); }

 private:
  AsyncSemaphore sem_{1};
  std::optional<AsyncSemaphorePermit> held_;
};

class Wake final : public Primitive {
 public:
  asio::awaitable<void> wait() override { co_await w_.wait(); }
  void grant() override { w_.notify(); }
  std::size_t waiting() const override { return w_.waiting(); }
  bool waiter_keeps_grant() const override { return true; }
  int spare() override { return w_.try_wait() ? 1 : 0; }

 private:
  WakeUp w_;
};

class Event final : public Primitive {
 public:
  asio::awaitable<void> wait() override { co_await ev_.wait(); }
  void grant() override { ev_.set(); }
  std::size_t waiting() const override { return ev_.waiting(); }
  bool grants_one() const override { return false; }

 private:
  BroadcastEvent ev_;
};

class Waiters final : public Primitive {
 public:
  asio::awaitable<void> wait() override { co_await list_.wait(); }
  void grant() override { list_.notify_all(); }
  std::size_t waiting() const override { return list_.waiting(); }
  bool grants_one() const override { return false; }

 private:
  WaiterList list_;
};

struct Kind {
  const char* name;
  std::function<std::unique_ptr<Primitive>()> make;
};

void PrintTo(const Kind& kind, std::ostream* out) {
  *out << kind.name;
}

// The primitives whose grant ends exactly one wait, then those that wake every waiter.
const Kind kOneGrant[] = {
    {"AsyncMutex", [] { return std::make_unique<Mutex>(); }},
    {"AsyncSemaphore", [] { return std::make_unique<Semaphore>(); }},
    {"WakeUp", [] { return std::make_unique<Wake>(); }},
};
const Kind kEveryWaiter[] = {
    {"BroadcastEvent", [] { return std::make_unique<Event>(); }},
    {"WaiterList", [] { return std::make_unique<Waiters>(); }},
};

class Primitives : public ::testing::TestWithParam<Kind> {
 protected:
  std::unique_ptr<Primitive> p_ = GetParam().make();
  IoThreads io_;
};

using OneGrantPrimitives = Primitives;

// A waiter spawned on `strand` whose cancellation `signal` ends; `aborted` tells how it ended.
void spawn_cancellable(Primitive& p, asio::strand<asio::any_io_executor> strand,
                       asio::cancellation_signal& signal, std::promise<bool>& aborted) {
  asio::co_spawn(strand, p.wait(),
                 asio::bind_cancellation_slot(signal.slot(), [&aborted](std::exception_ptr e) {
                   aborted.set_value(is_aborted(e));
                 }));
}

TEST_P(Primitives, ACancelledWaitLeavesTheQueueAndDisturbsNobody) {
  p_->block();
  auto strand = io_.strand();
  asio::cancellation_signal signal;
  std::promise<bool> aborted;
  spawn_cancellable(*p_, strand, signal, aborted);
  wait_until([&] { return p_->waiting() == 1; });
  auto other = asio::co_spawn(io_.strand(), p_->wait(), asio::use_future);
  wait_until([&] { return p_->waiting() == 2; });

  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto cancelled = aborted.get_future();
  EXPECT_TRUE(wait_result(cancelled));
  EXPECT_EQ(p_->waiting(), 1u);
  p_->grant();
  wait_result(other);
  EXPECT_EQ(p_->waiting(), 0u);
  if (p_->grants_one()) {
    // What is granted while nobody waits is kept for the next wait.
    p_->grant();
    EXPECT_EQ(p_->spare(), 1);
  }
}

TEST_P(Primitives, AWaitThatLosesARaceAgainstATimerLeavesNothingBehind) {
  p_->block();
  auto winner = run_on(io_.executor(), [&]() -> asio::awaitable<std::size_t> {
    co_return (co_await (p_->wait() || sleep_for(5ms))).index();
  });
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(p_->waiting(), 0u);
  if (p_->grants_one()) {
    p_->grant();
    EXPECT_EQ(p_->spare(), 1);
  }
}

// A waiter is granted and cancelled before it resumes: the grant must go to the next waiter, or
// be kept, not vanish. Both steps run in one handler on the waiter's strand, so the order is
// fixed.
TEST_P(OneGrantPrimitives, AGrantToACancelledWaiterGoesOn) {
  for (bool next_waiter : {false, true}) {
    p_ = GetParam().make();
    p_->block();
    auto strand = io_.strand();
    asio::cancellation_signal signal;
    std::promise<bool> aborted;
    spawn_cancellable(*p_, strand, signal, aborted);
    wait_until([&] { return p_->waiting() == 1; });
    std::future<void> next;
    if (next_waiter) {
      next = asio::co_spawn(io_.strand(), p_->wait(), asio::use_future);
      wait_until([&] { return p_->waiting() == 2; });
    }
    asio::post(strand, [&] {
      p_->grant();
      signal.emit(asio::cancellation_type::terminal);
    });
    auto cancelled = aborted.get_future();
    EXPECT_TRUE(wait_result(cancelled)) << next_waiter;
    if (next_waiter) wait_result(next);
    EXPECT_EQ(p_->waiting(), 0u);
    EXPECT_EQ(p_->spare(), next_waiter && p_->waiter_keeps_grant() ? 0 : 1) << next_waiter;
  }
}

// The same inside `||`: the other branch wins on the strand just before the grant resumes.
TEST_P(OneGrantPrimitives, AGrantToARaceThatWasLostGoesOn) {
  for (bool next_waiter : {false, true}) {
    p_ = GetParam().make();
    p_->block();
    BroadcastEvent other;
    auto strand = io_.strand();
    auto racer = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<std::size_t> {
          co_return (co_await (p_->wait() || other.wait())).index();
        },
        asio::use_future);
    wait_until([&] { return p_->waiting() == 1 && other.waiting() == 1; });
    std::future<void> next;
    if (next_waiter) {
      next = asio::co_spawn(io_.strand(), p_->wait(), asio::use_future);
      wait_until([&] { return p_->waiting() == 2; });
    }
    asio::post(strand, [&] {
      other.set();  // its branch resumes first and wins
      p_->grant();  // the grant to the losing branch is queued behind it
    });
    EXPECT_EQ(wait_result(racer), 1u) << next_waiter;
    if (next_waiter) wait_result(next);
    EXPECT_EQ(p_->spare(), next_waiter && p_->waiter_keeps_grant() ? 0 : 1) << next_waiter;
  }
}

std::string name_of(const ::testing::TestParamInfo<Kind>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(OneGrant, Primitives, ::testing::ValuesIn(kOneGrant), name_of);
INSTANTIATE_TEST_SUITE_P(EveryWaiter, Primitives, ::testing::ValuesIn(kEveryWaiter), name_of);
INSTANTIATE_TEST_SUITE_P(OneGrant, OneGrantPrimitives, ::testing::ValuesIn(kOneGrant), name_of);

}  // namespace
}  // namespace quorvel::platform
