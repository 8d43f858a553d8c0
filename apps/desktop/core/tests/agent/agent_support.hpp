// Shared by the agent's tests: a host that records what the core hands it, and a world of
// temporary folders, an in-memory keyring, the fake cloud and a fake Vantle on loopback, with a
// core and an agent built on them the way the program builds its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "agent/state.hpp"
#include "agent/steps.hpp"
#include "cloud/session.hpp"
#include "core.hpp"
#include "core_fixtures.hpp"
#include "core_world.hpp"
#include "fake_cloud.hpp"
#include "fake_vantle.hpp"
#include "run.hpp"
#include "secret_store.hpp"
#include "temp_dir.hpp"
#include "vantle/info.hpp"
#include "vantle/known.hpp"

namespace quorvel::agent_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using core_fixtures::fingerprint_of;
using ::quorvel::testing::run_sync;

// A CoreHost that keeps every call; its answers are set by the test.
class RecordingHost : public core::CoreHost {
 public:
  bool background_enabled() override {
    std::lock_guard lock(mutex_);
    return background_;
  }
  std::optional<core::UpdateFailure> last_update_failure() override {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  core::QuietWindow quiet_window() override {
    std::lock_guard lock(mutex_);
    return quiet_;
  }
  std::uint16_t local_minute_of_day() override {
    std::lock_guard lock(mutex_);
    return minute_;
  }
  void deliver_job_event(const agent::JobEvent& event) override;
  void notify_install_result(const agent::InstallNotice& notice) override;
  void notify_new_build(const core::NewBuildNotice& notice) override {
    {
      std::lock_guard lock(mutex_);
      builds_.push_back(notice);
    }
    note("new_build:" + notice.appId + ":" + notice.buildId);
  }
  void vantle_apps_changed(const std::string& vantle_id) override {
    note("vantle_apps:" + vantle_id);
  }
  void vantles_changed() override { note("vantles"); }
  void agent_log(std::string_view message) override { note("log:" + std::string(message)); }

  void set_background(bool on) {
    std::lock_guard lock(mutex_);
    background_ = on;
  }
  void set_failure(std::optional<core::UpdateFailure> failure) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(failure);
  }
  // The time of day the core is told: the quiet hours and the minute now.
  void set_clock(core::QuietWindow quiet, std::uint16_t minute) {
    std::lock_guard lock(mutex_);
    quiet_ = quiet;
    minute_ = minute;
  }
  std::vector<core::NewBuildNotice> new_builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
  }

  // Every call as a line: "log:<message>", "vantle_apps:<id>", "vantles",
  // "new_build:<app id>:<build id>", and those of the job events and notices.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.starts_with("log:")) out.push_back(c.substr(4));
    return out;
  }
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& c : calls()) n += c.starts_with(prefix);
    return n;
  }
  bool wait_for(std::string_view prefix, int n = 1, std::chrono::milliseconds limit = 20s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      int found = 0;
      for (const auto& c : calls_) found += c.starts_with(prefix);
      return found >= n;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // The next call whose line holds `text` is recorded and then throws, once.
  void throw_once_on(std::string text) {
    std::lock_guard lock(mutex_);
    throw_on_ = std::move(text);
  }
  std::vector<agent::JobEvent> events() const;
  std::vector<std::shared_ptr<agent::InstallNotice>> notices() const;

 protected:
  void note(std::string line) {
    bool fail = false;
    {
      std::lock_guard lock(mutex_);
      fail = throw_on_ && line.find(*throw_on_) != std::string::npos;
      if (fail) throw_on_.reset();
      calls_.push_back(std::move(line));
    }
    changed_.notify_all();
    if (fail) throw std::runtime_error("host broke");
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<agent::JobEvent> events_;
  std::vector<std::shared_ptr<agent::InstallNotice>> notices_;
  bool background_ = false;
  std::optional<core::UpdateFailure> failure_;
  core::QuietWindow quiet_;
  std::uint16_t minute_ = 0;
  std::vector<core::NewBuildNotice> builds_;
  std::optional<std::string> throw_on_;
};

inline const char* kLibrary = R"({"teams":[
  {"apps":[{"id":"app-1","name":"Game One","platform":"android","packageName":"com.example.game"}]}]})";

inline std::string sync_answer(std::string_view vantle_id, bool auto_update = false) {
  return std::string(R"({"vantle":{"id":")") + std::string(vantle_id) +
         R"(","name":"Test Vantle","fingerprint":"f","reach":[],"autoUpdate":)" +
         (auto_update ? "true" : "false") + R"(,"createdAt":5},"due":[]})";
}

// Agent timings short enough for tests that wait for the loop.
inline agent::AgentConfig short_agent_config() {
  agent::AgentConfig config;
  config.version = "1.2.3";
  config.host_name = "test-host";
  config.realtime_timings = core_fixtures::short_realtime_timings();
  return config;
}

// The whole core and its agent on the shared world, built the way the program builds them, with
// the world's keyring (in memory unless the test gave a real one).
struct World : core_fixtures::CoreWorld {
  std::shared_ptr<RecordingHost> host;
  core::CorePtr core;
  agent::AgentPtr agent;

  explicit World(agent::AgentConfig config = short_agent_config(),
                 std::shared_ptr<RecordingHost> given_host = nullptr,
                 std::shared_ptr<core::SecretStore> real_store = nullptr)
      : CoreWorld("quorvel-agent", std::move(real_store)),
        host(given_host ? std::move(given_host) : std::make_shared<RecordingHost>()) {
    core::CoreConfig c;
    c.cloud_origin = cloud.origin() + "/";
    c.version = "1.2.3";
    c.data_folder = data_folder;
    c.cache_folder = root / "cache" / "app.quorvel.desktop";
    c.home = root / "home";
    c.secrets = store;
    c.allow_loopback_http = true;
    c.switches.sweep = false;
    c.switches.allow_loopback = true;
    c.switches.mdns = vantle::MdnsSetting::off;
    c.durations.probe_timeout = 2s;
    c.durations.request_timeout = 3s;
    c.durations.report_retry_base = 20ms;
    c.durations.confirm_poll = 50ms;
    c.durations.confirm_limit = 2s;
    c.cloud_request_timeout = 5s;
    auto made = core::Core::create(std::move(c));
    EXPECT_TRUE(made) << (made ? "" : made.error());
    core = made ? *made : nullptr;
    agent = agent::Agent::create(core, host, std::move(config));
  }
  ~World() {
    device.stop();
    cloud.stop();
  }

  fs::path data() const { return core->data_folder; }

  void put_secret(const std::string& name, const std::string& text) {
    EXPECT_TRUE(store->set(name, text)) << name;
  }

  // --- an install that goes through ------------------------------------------------------------
  std::string build = std::string(64 * 1024, 'q');

  // The build to download, the job's reports accepted, and the Vantle listing the game once it
  // has taken the upload.
  void serve_install(std::string_view job_id = "01HJOB") {
    auto answer = testing::ScriptedAnswer::json(200, build);
    answer.headers.emplace_back("Content-Type", "application/octet-stream");
    cloud.route_authorised("GET", "/v1/builds/b-1/download", answer);
    cloud.route_authorised("PATCH", "/v1/desktop/vantle-jobs/" + std::string(job_id),
                           testing::ScriptedAnswer::json(200, "{}"));
    device.on_upload([this](const testing::UploadRecord&) {
      device.set_apps({{"x1", "Game One", "com.example.game", std::nullopt, "1.0", 7, false}});
    });
  }

  // The cloud's answer to a claim of `job_id` for `print` (this Vantle unless given).
  std::string claim_json(std::string_view job_id = "01HJOB", std::string print = {}) const;
  cloud::VantleJobClaim claim(std::string_view job_id = "01HJOB") const;

  // The bodies of a job's status reports, in order.
  std::vector<std::string> reports(std::string_view job_id = "01HJOB") const {
    return cloud.bodies_to("PATCH", "/v1/desktop/vantle-jobs/" + std::string(job_id));
  }

  // The fake Vantle known at its address, paired, with the given cloud id.
  void know_device(std::optional<std::string> vantle_id = "01HVANTLE", bool paired = true) {
    CoreWorld::know_device(std::move(vantle_id), paired);
  }

  // The desktop record, an empty job list, the library, the Vantle's sync and no asks.
  void route_cloud(std::string jobs = R"({"items":[]})") {
    cloud.route_authorised("PUT", "/v1/desktop",
                           testing::ScriptedAnswer::json(200, R"({"id":"desk-1"})"));
    cloud.route_authorised("GET", "/v1/me/vantle-jobs", testing::ScriptedAnswer::json(200, jobs));
    cloud.route_authorised("GET", "/v1/me/library", testing::ScriptedAnswer::json(200, kLibrary));
    cloud.route_authorised("PUT", sync_path(),
                           testing::ScriptedAnswer::json(200, sync_answer("01HVANTLE")));
    cloud.route_authorised("GET", "/v1/desktop/update-rings",
                           testing::ScriptedAnswer::json(200, R"({"items":[]})"));
  }

  agent::AgentState state() {
    return agent->state.with([](agent::AgentState& s) { return s; });
  }
};

// The agent loop running on the runtime until stop(), or the end of the scope, cancels it.
class RunningLoop {
 public:
  explicit RunningLoop(agent::AgentPtr agent);
  ~RunningLoop();
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

  // Cancels the loop; true when it ended within ten seconds.
  bool stop();

 private:
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::cancellation_signal signal_;
  std::future<void> done_;
  bool stopped_ = false;
};

}  // namespace quorvel::agent_test
