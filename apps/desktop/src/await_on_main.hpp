// Awaiting work on the GTK main thread from a task of the asynchronous runtime, without
// blocking a worker (webshell::call_on_main blocks its caller instead): the task resumes on its
// own executor with the answer, or with nothing when the event loop has ended.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "webshell/main_thread.hpp"

namespace quorvel::app {

// Not a coroutine itself (the operation is initiated directly), so no parameter of it lives
// in a coroutine frame.
template <class T>
boost::asio::awaitable<std::optional<T>> await_on_main(std::function<T()> work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::optional<T>)>(
      [](auto handler, std::function<T()> work) {
        using Handler = decltype(handler);
        // Resumes the task when the last holder lets go: after the work ran, or when it was
        // dropped because the loop has ended.
        struct Resume {
          Resume(Handler h) : handler(std::move(h)) {}
          Resume(const Resume&) = delete;
          Resume& operator=(const Resume&) = delete;
          Handler handler;
          std::optional<T> value;
          ~Resume() {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [h = std::move(handler), v = std::move(value)]() mutable {
              std::move(h)(std::move(v));
            });
          }
        };
        auto resume = std::make_shared<Resume>(std::move(handler));
        webshell::post_to_main(
            [resume, work = std::move(work)]() mutable { resume->value = work(); });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace quorvel::app
