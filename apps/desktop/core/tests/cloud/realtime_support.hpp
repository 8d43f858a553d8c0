// Shared by the realtime task's tests: an agent that counts pokes, a log that can be waited on,
// shortened timings, and a fixture with a signed-in session against the fake cloud that runs the
// task on a strand of the runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/realtime.hpp"
#include "cloud/session.hpp"
#include "cloud_support.hpp"
#include "core_fixtures.hpp"
#include "fake_cloud.hpp"

namespace quorvel::cloud::realtime_test {

using namespace std::chrono_literals;

// The two constants belong together: SetUp signs in this user, and the scripted frames in the
// tests spell the channel out as text, so a change here has to be made there too.
inline constexpr std::string_view kUser = "user-1";
inline constexpr std::string_view kChannel = "private-user-user-1";

// Stands in for the app behind the task. The task pokes it from the runtime's executor while the
// test thread reads it, so every access takes the mutex. It keeps the moment of each poke rather
// than a bare count, which lets tests measure the spacing between two pokes.
class CountingAgent final : public RealtimeAgent {
 public:
  void poke_sync_loops() override {
    std::lock_guard lock(mutex_);
    pokes_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
  }
  int pokes() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(pokes_.size());
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return pokes_;
  }
  // Means at least `n` pokes and returns at once if they already came. A test that wants exactly
  // `n` must wait a little longer and then look at pokes().
  bool wait_pokes(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return static_cast<int>(pokes_.size()) >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> pokes_;
};

class Lines {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  // Waits for a line that contains `part`.
  bool wait_for(std::string_view part, std::chrono::milliseconds limit = 10s) {
    return wait_count(part, 1, limit);
  }
  // Waits for `n` lines that contain `part`.
  bool wait_count(std::string_view part, int n, std::chrono::milliseconds limit = 10s) {
    // Lines logged before the call count too, so a test cannot miss one by asking late. The
    // predicate runs with the mutex held, which is why it uses count_locked; count() would lock
    // the same mutex again.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_locked(part) >= n; });
  }
  int count(std::string_view part) {
    std::lock_guard lock(mutex_);
    return count_locked(part);
  }
  // The lines that contain `part`, in order.
  std::vector<std::string> matching(std::string_view part) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string all() {
    std::lock_guard lock(mutex_);
    std::string out;
    // Every line gets its own newline, so a single logged line compares equal to "text\n" and a
    // silent task to "".
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  // The caller holds the mutex. A line that contains `part` twice still counts once.
  int count_locked(std::string_view part) {
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// The shared short timings, with the activity bounds pinned and the user checked every 10 s.
inline RealtimeTimings short_timings() {
  RealtimeTimings t = core_fixtures::short_realtime_timings();
  t.activity_floor = 10s;
  t.activity_ceiling = 120s;
  t.activity_default = 120s;
  t.user_check_every = 10s;
  return t;
}

// Waits until `done` holds, polling; false when `limit` passed first.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so it is tried at least once even with a limit of
  // zero.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A test first sets the routes, usually with serve_library, and then calls start(); TearDown stops
// the task while the cloud, client and signals it uses still exist. start() may be called again
// after stop(), but stop() empties `agent_`, so a new agent has to be set first.
class RealtimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    test::clear_proxy_env();
    setup_ = test::make_cloud_client(cloud_.origin());
    session_ = core_fixtures::store_session(cloud_, *setup_.store, std::string(kUser));
  }

  void TearDown() override { stop(); }

  void serve_library(const std::string& ws_url, std::string_view key = "app-key") {
    cloud_.route_authorised(
        "GET", "/v1/me/library",
        testing::ScriptedAnswer::json(200, R"({"teams":[],"realtime":{"key":")" + std::string(key) +
                                               R"(","wsUrl":")" + ws_url + R"("}})"));
  }

  void start(RealtimeTimings timings = short_timings(), RealtimeDuration backoff_base = 50ms) {
    auto strand = boost::asio::make_strand(platform::runtime_executor());
    // The log callback owns its own reference and does not capture the fixture, so giving `lines_`
    // a new object later does not redirect a task that is already running.
    auto lines = lines_;
    RealtimeLog log = [lines](std::string_view line) { lines->add(line); };
    done_ = boost::asio::co_spawn(strand,
                                  realtime_task("1.2.3 (test)", backoff_base, setup_.client,
                                                std::move(log), signals_, agent_, timings),
                                  boost::asio::use_future);
  }

  void stop() {
    // Nothing was started, or an earlier stop() already took the result: get() leaves the future
    // invalid. That makes the call from TearDown harmless after an explicit stop().
    if (!done_.valid()) return;
    // Letting go of the agent is the sole request to end given here. The signals below merely wake
    // the task so that it notices.
    agent_.reset();
    // Up to 50 rounds of 100 ms, about 5 s. The signals are repeated because a single one may be
    // used up by an earlier step, and the wait after a failed library read is not cut short by
    // them.
    for (int i = 0; i < 50 && done_.wait_for(100ms) != std::future_status::ready; ++i) {
      signals_->poke.notify();
      signals_->reset.notify();
    }
    // Returns before get(), which would block for as long as the task kept running. get() then
    // rethrows whatever the task threw.
    ASSERT_EQ(done_.wait_for(0s), std::future_status::ready) << "the task did not end";
    done_.get();
  }

  // What a sign-in completion leaves behind: a new session, for `user`, in the client's cache.
  void sign_in_as(const std::string& user) {
    const auto now = unix_now_ms();
    // The access token lasts one hour and the refresh token 24 hours, both in milliseconds.
    session_ = cloud_.issue_session(user, now + 3'600'000, now + 86'400'000);
    TokenPair pair{session_.access_token,       session_.access_expires_at, session_.refresh_token,
                   session_.refresh_expires_at, session_.session_id,        {user}};
    // The client and the tokens are passed as parameters so that they live in the coroutine's own
    // frame; captures would live in the temporary lambda object. No signal is given to the task,
    // which has to find the new user by its own check.
    test::run_sync(
        [](std::shared_ptr<CloudClient> client, TokenPair pair) -> boost::asio::awaitable<void> {
          auto guard = co_await client->session().lock();
          co_await store_session(*guard, client->store(), std::move(pair));
        }(setup_.client, std::move(pair)));
  }

  // What a local sign-out leaves behind: no session.
  void sign_out() {
    // Clears the client's side and revokes nothing at the fake cloud. As in sign_in_as, the task
    // is not signalled.
    test::run_sync([](std::shared_ptr<CloudClient> client) -> boost::asio::awaitable<void> {
      auto guard = co_await client->session().lock();
      co_await clear_session(*guard, client->store());
    }(setup_.client));
  }

  std::size_t library_reads() const { return cloud_.count("GET", "/v1/me/library"); }

  testing::FakeCloud cloud_;
  test::ClientSetup setup_;
  testing::IssuedSession session_;
  std::shared_ptr<RealtimeSignals> signals_ = std::make_shared<RealtimeSignals>();
  std::shared_ptr<CountingAgent> agent_ = std::make_shared<CountingAgent>();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::future<void> done_;
};

}  // namespace quorvel::cloud::realtime_test
