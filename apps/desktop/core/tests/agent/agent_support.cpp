/*
 * Bodies of the agent tests' helpers. The recording host stores what the core hands it and notes a
 * line for each call, the world builds and decodes job claims, and RunningLoop drives the agent
 * loop on its own strand until a cancellation signal ends it.
 */
#include "agent_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/job_task.hpp"
#include "agent/loop.hpp"
#include "json/json_text.hpp"
#include "runtime/runtime.hpp"

namespace quorvel::agent_test {

void RecordingHost::deliver_job_event(const agent::JobEvent& event) {
  {
    // The lock must end before note(), which takes the same non-recursive mutex. Storing first
    // also means a test woken by the line finds the event already there.
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  note("job_event:" + platform::json::dump_json(agent::job_event_payload(event)));
}

void RecordingHost::notify_install_result(const agent::InstallNotice& notice) {
  {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::make_shared<agent::InstallNotice>(notice));
  }
  note("install_result:" + std::string(notice.game));
}

std::vector<agent::JobEvent> RecordingHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::shared_ptr<agent::InstallNotice>> RecordingHost::notices() const {
  std::lock_guard lock(mutex_);
  return notices_;
}

std::string World::claim_json(std::string_view job_id, std::string print) const {
  return core_fixtures::claim_json(
      {job_id, "01HVANTLE", "app-1", print.empty() ? fingerprint : print, build});
}

cloud::VantleJobClaim World::claim(std::string_view job_id) const {
  auto decoded = cloud::decode_vantle_job_claim(claim_json(job_id));
  EXPECT_TRUE(decoded) << decoded.error();
  // A failed decode marks the test as failed but lets it run on with an empty claim.
  return decoded ? *decoded : cloud::VantleJobClaim{};
}

RunningLoop::RunningLoop(agent::AgentPtr agent)
    : strand_(boost::asio::make_strand(platform::runtime_executor())),
      done_(boost::asio::co_spawn(
          strand_, agent::agent_loop(std::move(agent)),
          boost::asio::bind_cancellation_slot(signal_.slot(), boost::asio::use_future))) {}

RunningLoop::~RunningLoop() {
  if (!stopped_) stop();
}

bool RunningLoop::stop() {
  stopped_ = true;
  // Emitted on the loop's strand, because a cancellation signal must not fire while the coroutine
  // is using its slot on another thread.
  boost::asio::post(strand_, [this] { signal_.emit(boost::asio::cancellation_type::terminal); });
  return done_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

}  // namespace quorvel::agent_test
