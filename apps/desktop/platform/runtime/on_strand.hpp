// Awaiting a coroutine run on another strand, with the awaiter's cancellation passed on safely.
//
// co_spawn (Boost 1.74) passes a cancellation to another executor by dispatching a pointer into
// the awaiting operation; when the spawned coroutine ends first, that operation is freed before
// the dispatched emit runs (a use after free seen under TSan). Here the signal the spawned
// coroutine listens to belongs to a shared relay that every passed-on cancellation keeps alive,
// and a cancellation that reaches the strand after the work has ended is dropped there.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel::platform {

namespace detail {

struct StrandRelay {
  boost::asio::cancellation_signal signal;
  bool ended = false;  // read and written on the strand only
};

// Marks the relay ended when the work is over, on the strand.
struct RelayEnd {
  std::shared_ptr<StrandRelay> relay;
  ~RelayEnd() { relay->ended = true; }
};

template <class T>
boost::asio::awaitable<T> run_relayed(std::shared_ptr<StrandRelay> relay,
                                      boost::asio::awaitable<T> work) {
  RelayEnd end{std::move(relay)};
  co_return co_await std::move(work);
}

// Takes the awaiter's cancellation slot for the time of the wait, and gives it back.
class RelaySlot {
 public:
  RelaySlot(boost::asio::cancellation_slot slot, std::shared_ptr<StrandRelay> relay,
            boost::asio::strand<boost::asio::any_io_executor> strand)
      : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign([relay = std::move(relay), strand](boost::asio::cancellation_type type) {
      boost::asio::post(strand, [relay, type] {
        if (!relay->ended) relay->signal.emit(type);
      });
    });
  }
  ~RelaySlot() {
    if (slot_.is_connected()) slot_.clear();
  }
  RelaySlot(const RelaySlot&) = delete;
  RelaySlot& operator=(const RelaySlot&) = delete;

 private:
  boost::asio::cancellation_slot slot_;
};

}  // namespace detail

template <class T>
boost::asio::awaitable<T> await_on_strand(boost::asio::strand<boost::asio::any_io_executor> strand,
                                          boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto relay = std::make_shared<detail::StrandRelay>();
  auto state = co_await asio::this_coro::cancellation_state;
  detail::RelaySlot taken(state.slot(), relay, strand);
  // Named: the token and the work are not temporaries of the co_await below.
  auto token = asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable);
  auto relayed = detail::run_relayed(relay, std::move(work));
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(relayed), std::move(token));
  } else {
    co_return co_await asio::co_spawn(strand, std::move(relayed), std::move(token));
  }
}

}  // namespace quorvel::platform
