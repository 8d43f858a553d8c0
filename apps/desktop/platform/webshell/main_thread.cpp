#include "webshell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <list>
#include <thread>

namespace quorvel::webshell {
namespace {

struct Queue {
  std::mutex mutex;
  bool ended = false;
  // Work posted and not yet run. Dropping an entry destroys its closure, which releases
  // any caller waiting on it.
  std::list<std::shared_ptr<std::function<void()>>> pending;
};

Queue& queue() {
  static auto* q = new Queue;  // never destroyed: worker threads may post during exit
  return *q;
}

std::atomic<std::thread::id> g_main_id{};
std::atomic<bool> g_ended{false};

struct Posted {
  std::shared_ptr<std::function<void()>> work;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  std::shared_ptr<std::function<void()>> work;
  {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    for (auto it = q.pending.begin(); it != q.pending.end(); ++it) {
      if (*it == posted->work) {
        work = std::move(*it);
        q.pending.erase(it);
        break;
      }
    }
  }
  posted->work.reset();
  if (work && *work) {
    auto fn = std::move(*work);
    work.reset();
    fn();
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  delete static_cast<Posted*>(data);
}

}  // namespace

void claim_main_thread() {
  g_main_id.store(std::this_thread::get_id());
}

bool on_main_thread() {
  return g_main_id.load() == std::this_thread::get_id();
}

bool main_loop_ended() {
  return g_ended.load();
}

bool post_to_main(std::function<void()> work) {
  if (on_main_thread()) {
    if (g_ended.load()) return false;
    work();
    return true;
  }
  auto shared = std::make_shared<std::function<void()>>(std::move(work));
  {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.ended) return false;
    q.pending.push_back(shared);
  }
  // Always through a source on the default context: g_main_context_invoke() would run the
  // work right here when this thread happens to acquire the context between two turns of the
  // main loop.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new Posted{shared}, free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
  return true;
}

void end_main_loop_work() {
  std::list<std::shared_ptr<std::function<void()>>> dropped;
  {
    auto& q = queue();
    std::lock_guard lock(q.mutex);
    q.ended = true;
    g_ended.store(true);
    dropped.swap(q.pending);
  }
  // Destroy the closures outside the lock: their guards wake waiting callers.
  for (auto& work : dropped) {
    if (work) *work = nullptr;
  }
  dropped.clear();
}

}  // namespace quorvel::webshell
