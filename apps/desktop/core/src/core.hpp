// The one shared core object and the host through which the core reaches the application.
//
// The program builds one `Core` at start-up (folders, the cloud client, the Vantle client, the
// secret store, the known-Vantles store, durations, switches, the running-jobs table) and one
// `CoreHost` of its own; both live until the process ends. The core knows no window, no
// settings file and no log file: everything it needs of the application goes through the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/install_context.hpp"
#include "cloud/client.hpp"
#include "cloud/desktop.hpp"
#include "cloud/secret_store.hpp"
#include "cloud/sync.hpp"
#include "platform/runtime/guarded.hpp"
#include "vantle/api.hpp"
#include "vantle/core_context.hpp"
#include "vantle/known.hpp"

namespace quorvel::agent {
struct JobHandle;
struct JobEvent;
struct InstallNotice;
}  // namespace quorvel::agent

namespace quorvel::core {

// ---- what the core hands to the host and asks of it --------------------------------------------

// The last failed self-update, as the desktop record carries it.
using UpdateFailure = cloud::UpdateFailure;

// Quiet hours: start and end in minutes after local midnight.
struct QuietWindow {
  std::uint16_t start = 180;
  std::uint16_t end = 360;
  friend bool operator==(const QuietWindow&, const QuietWindow&) = default;
};

// A build that the cloud announced for a game on a Vantle.
struct NewBuildNotice {
  std::string appId;
  std::string buildId;
  std::string game;  // may be empty
  std::optional<std::string> version;
  std::optional<std::string> vantle;
};

// The application as the core sees it. Every operation may be called from any runtime thread,
// returns at once and never fails; none of them may call back into the agent.
class CoreHost {
 public:
  virtual ~CoreHost() = default;
  virtual bool background_enabled() = 0;
  virtual std::optional<UpdateFailure> last_update_failure() = 0;
  virtual QuietWindow quiet_window() = 0;
  virtual std::uint16_t local_minute_of_day() = 0;
  virtual void deliver_job_event(const agent::JobEvent& event) = 0;
  virtual void notify_install_result(const agent::InstallNotice& notice) = 0;
  virtual void notify_new_build(const NewBuildNotice& notice) = 0;
  virtual void vantle_apps_changed(const std::string& vantle_id) = 0;
  virtual void vantles_changed() = 0;
  virtual void agent_log(std::string_view message) = 0;
};

// ---- the core ---------------------------------------------------------------------------------

// The seven durations: the install pipeline's three, then the four that every VantleApi carries.
struct CoreDurations {
  std::chrono::steady_clock::duration report_retry_base = std::chrono::seconds(1);
  std::chrono::steady_clock::duration confirm_poll = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration confirm_limit = std::chrono::seconds(20);
  std::chrono::steady_clock::duration probe_timeout = vantle::kProbeTimeout;
  std::chrono::steady_clock::duration request_timeout = vantle::kRequestTimeout;
  std::chrono::steady_clock::duration approval_timeout = vantle::kApprovalTimeout;
  std::chrono::steady_clock::duration upload_timeout = vantle::kUploadTimeout;
};

// The four switches, set once at start.
struct CoreSwitches {
  bool sweep = true;
  bool allow_loopback = false;
  bool install = false;
  vantle::MdnsSetting mdns = vantle::MdnsSetting::unset;
};

// Whether discovery browses by mDNS (unset counts as on).
bool mdns_on(vantle::MdnsSetting setting);

// The label under which pairing introduces this computer to a Vantle.
inline constexpr std::string_view kClientName = "Quorvel";

// What the program builds the core from.
struct CoreConfig {
  // The cloud API origin: https with a host and no path (trailing "/" are dropped).
  std::string cloud_origin;
  // The program's version text, for the cloud client's user agent.
  std::string version;
  std::filesystem::path data_folder;
  std::filesystem::path cache_folder;
  // The home folder; none means "look it up" (home_folder()).
  std::optional<std::filesystem::path> home;
  CoreDurations durations;
  CoreSwitches switches;
  // The secret store shared by the session and the pairing tokens; none means the keychain
  // under the service name "app.quorvel.desktop".
  std::shared_ptr<cloud::SecretStore> secrets;
  // Test hooks: an http cloud origin on a loopback host, and a PEM file trusted besides the
  // system store.
  bool allow_loopback_http = false;
  std::optional<std::filesystem::path> extra_ca_file;
  // The cloud road's whole-request time-out (tests shorten it).
  std::chrono::steady_clock::duration cloud_request_timeout = cloud::kRequestTimeout;
};

// The running install jobs of this process, by job id.
using RunningJobs = std::map<std::string, std::shared_ptr<agent::JobHandle>>;

class Core {
 public:
  // Fails with the sentence the program stops with when a client cannot be built or the cloud
  // origin is refused. Sends nothing and touches neither the keyring nor any file.
  static std::expected<std::shared_ptr<Core>, std::string> create(CoreConfig config);

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::string cloud_origin;
  const std::filesystem::path data_folder;
  const std::filesystem::path cache_folder;
  const std::string client_name;
  // "quorvel" and "vantle-connect" under ".config" in the home folder; none without a home.
  const std::optional<std::filesystem::path> legacy_folder;
  const std::optional<std::filesystem::path> companion_folder;
  const CoreDurations durations;
  const CoreSwitches switches;
  const std::shared_ptr<cloud::SecretStore> secrets;
  const std::shared_ptr<vantle::KnownStore> known;
  const std::shared_ptr<cloud::CloudClient> cloud;
  const std::shared_ptr<vantle::VantleClient> vantle_client;
  // The Vantle link's view of the above, and the view of the operations that need both sides.
  const vantle::ContextPtr vantle;
  const cloud::CoreLinkPtr link;
  // What every install of this process takes: the link, the cache folder, the install's
  // durations and the per-build locks they share.
  const agent::InstallContextPtr install;
  // Each lookup, insert and removal takes the lock for that one statement.
  platform::Guarded<RunningJobs> running_jobs;

 private:
  struct Parts;
  explicit Core(Parts parts);
};

using CorePtr = std::shared_ptr<Core>;

// ---- start-up values --------------------------------------------------------------------------

// $HOME when set and not empty, else the home folder of the current user's password entry.
std::optional<std::filesystem::path> home_folder();
// The same rule on given inputs.
std::optional<std::filesystem::path> home_folder_from(
    const char* home_env, const std::function<std::optional<std::filesystem::path>()>& passwd);

// This computer's name for the desktop record: the bytes up to the first zero, none unless
// UTF-8, the part before the first ".", trimmed, its first 120 characters, none when empty.
std::optional<std::string> clean_host_name(std::string_view bytes);
// The operating system's host name through clean_host_name; none when it cannot be read.
std::optional<std::string> read_host_name();

}  // namespace quorvel::core
