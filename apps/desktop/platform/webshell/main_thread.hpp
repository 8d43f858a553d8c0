// Work for the GTK main thread, which owns every window and web view. Other threads post
// here; the main thread runs posted work inline. Once the event loop has ended nothing more
// runs: posting fails and a waiting caller is released instead of hanging.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvel::webshell {

// Records the calling thread as the main thread. The application does this when it is built.
void claim_main_thread();
// True on the thread that claimed itself the main thread.
bool on_main_thread();
// True once the event loop has ended for good.
bool main_loop_ended();

// Runs `work` on the main thread: at once when called there, otherwise on a later turn of the
// event loop. False when the loop has ended (before or after the call): `work` is then dropped
// without running.
bool post_to_main(std::function<void()> work);

// Runs `work` on the main thread and waits for its result. Nothing when the loop has ended
// before `work` could run.
template <class T>
std::optional<T> call_on_main(std::function<T()> work) {
  if (on_main_thread()) {
    if (main_loop_ended()) return std::nullopt;
    return work();
  }
  struct Slot {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool done = false;
  };
  auto slot = std::make_shared<Slot>();
  // The guard runs when the posted closure is destroyed: after it ran, or when it is dropped
  // unrun because the loop ended. Either way the waiter is released.
  struct Release {
    explicit Release(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    std::shared_ptr<Slot> slot;
    ~Release() {
      if (!slot) return;
      {
        std::lock_guard lock(slot->mutex);
        slot->done = true;
      }
      slot->cv.notify_all();
    }
  };
  auto release = std::make_shared<Release>(slot);
  bool posted = post_to_main([slot, release, work = std::move(work)]() mutable {
    T value = work();
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
  });
  release.reset();
  if (!posted) return std::nullopt;
  std::unique_lock lock(slot->mutex);
  slot->cv.wait(lock, [&] { return slot->done; });
  return std::move(slot->value);
}

// Ends the main-thread queue: pending work is dropped (its waiters released) and later posts
// fail. Called by the application when its event loop has returned.
void end_main_loop_work();

}  // namespace quorvel::webshell
