// The background agent's one shared object: its timings, what its passes remember (behind one
// plain lock), the signals shared with the realtime task, and the small operations through which
// the rest of the program reaches it: poke (run a pass now), reset (forget the signed-in
// desktop), and each Vantle's sync schedule.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/jobs.hpp"
#include "cloud/realtime.hpp"
#include "core.hpp"
#include "platform/runtime/async.hpp"
#include "platform/runtime/guarded.hpp"

namespace quorvel::agent {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

struct AgentTimings {
  Duration tick = std::chrono::seconds(15);
  Duration heartbeat_every = std::chrono::seconds(60);
  Duration jobs_fetch_every = std::chrono::seconds(30);
  Duration sync_every = std::chrono::seconds(600);
  Duration sync_every_auto = std::chrono::seconds(60);
  Duration sync_backoff_base = std::chrono::seconds(60);
  Duration sync_backoff_cap = std::chrono::seconds(900);
  Duration realtime_backoff_base = std::chrono::seconds(1);
};

// What the last successful desktop record said, and when its answer came.
struct SentHeartbeat {
  Clock::time_point sent_at;
  bool background = false;
  std::optional<core::UpdateFailure> update_failure;
};

// One paired Vantle's sync schedule.
struct VantleSyncState {
  Clock::time_point next_sync;
  std::uint32_t failures = 0;     // failed syncs in a row, saturating
  std::optional<bool> reachable;  // absent counts as reachable
};

// How a job made by the install command is to be installed.
struct InstallOptions {
  bool removeFirst = false;
  bool switching = false;
  friend bool operator==(const InstallOptions&, const InstallOptions&) = default;
};

using UpdateKey = std::pair<std::string, std::string>;  // (fingerprint, build id)

struct AgentState {
  std::optional<std::string> desktop_id;
  std::optional<SentHeartbeat> last_heartbeat;
  std::optional<Clock::time_point> jobs_fetched_at;
  std::map<std::string, VantleSyncState> vantle_sync;
  std::set<std::string> busy_vantles;
  std::set<std::string> claimed_jobs;
  std::set<std::string> refused_jobs;
  std::map<std::string, InstallOptions> install_options;
  std::set<UpdateKey> queued_updates;
  std::set<UpdateKey> waiting_updates;
  bool leftovers_settled = false;
  // Raised by every reset and every poke: a desktop record or a job list that was asked for
  // before one of them is not kept as if it were current.
  std::uint64_t reset_count = 0;
  std::uint64_t poke_count = 0;
};

// With the state lock held: the job was neither refused nor claimed by this process.
bool claimable_here(const AgentState& state, const cloud::VantleJob& job);

struct AgentConfig {
  std::string version;
  std::optional<std::string> host_name;
  AgentTimings timings;
  cloud::RealtimeTimings realtime_timings;
};

class Agent final : public cloud::RealtimeAgent, public std::enable_shared_from_this<Agent> {
 public:
  // The update-watch file is "update-watch.json" in the core's data folder.
  static std::shared_ptr<Agent> create(core::CorePtr core, std::shared_ptr<core::CoreHost> host,
                                       AgentConfig config);

  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string agent_version;
  const std::optional<std::string> host_name;
  const std::filesystem::path watch_file;
  // Held around each read, or read and write, of the update-watch file; never together with
  // the state lock.
  std::mutex watch_file_lock;
  const AgentTimings timings;
  const cloud::RealtimeTimings realtime_timings;
  const core::CorePtr core;
  const std::shared_ptr<core::CoreHost> host;
  const std::shared_ptr<cloud::RealtimeSignals> realtime;
  platform::Guarded<AgentState> state;
  // Held for the whole of one pass, so passes never overlap.
  platform::AsyncMutex pass_lock;
  // The agent loop's wake-up, and the ask task's.
  platform::WakeUp wake;
  platform::WakeUp asks_wake;
  std::atomic<bool> realtime_started{false};
  std::atomic<bool> rings_started{false};

  // Forgets when the job list was read, then wakes the loop, the ask task and the realtime
  // task's signed-out wait. Never fails.
  void poke_sync_loops() override;

  // Forgets the desktop id, the last heartbeat, the leftovers flag and the install options,
  // then ends the realtime task's live connection and long waits. Sync schedules and the sets
  // of claimed, refused and queued jobs stay.
  void reset_agent_state();

  // Replaces the Vantle's schedule, keeping its last known reachability.
  void hold_vantle_until(const std::string& fingerprint, Clock::time_point next_sync,
                         std::uint32_t failures);

  // Replaces the Vantle's schedule; true when its reachability changed (no entry, or no
  // reachability recorded, counts as reachable).
  bool set_vantle_sync_state(const std::string& fingerprint, Clock::time_point next_sync,
                             std::uint32_t failures, bool reachable);

  // One line of the agent's log through the host.
  void log(std::string_view line) const { host->agent_log(line); }

 private:
  Agent(core::CorePtr core, std::shared_ptr<core::CoreHost> host, AgentConfig config);
};

using AgentPtr = std::shared_ptr<Agent>;

// The delay after the `failures`-th failed sync in a row: base doubled for each failure after
// the first (at most ten times), at most the cap.
Duration sync_backoff(Duration base, Duration cap, std::uint32_t failures);

// "a Vantle" for a Vantle without a name.
std::string display_name(const std::optional<std::string>& name);

}  // namespace quorvel::agent
