// The realtime channel: one long-running task that keeps a Pusher-protocol WebSocket open to the
// account's realtime service while somebody is signed in, joins the account's private channel and
// pokes the background agent when news arrives.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/realtime_records.hpp"
#include "net/websocket_client.hpp"
#include "runtime/async.hpp"

namespace quorvel::cloud {

// Shared by the agent and the realtime task.
struct RealtimeSignals {
  // Given by the agent's poke; ends the signed-out wait.
  platform::WakeUp poke;
  // Given by a session reset; ends the long waits and a live connection.
  platform::WakeUp reset;
  // Up from the subscription's confirmation until that connection ends; only the task writes it.
  std::atomic<bool> live{false};
};

// What the task needs of the agent; it holds it only through a weak handle.
class RealtimeAgent {
 public:
  virtual ~RealtimeAgent() = default;
  virtual void poke_sync_loops() = 0;
};

// Where the task's log lines go (the agent's log).
using RealtimeLog = std::function<void(std::string_view)>;

using RealtimeDuration = std::chrono::steady_clock::duration;

// Largest WebSocket message and frame accepted.
inline constexpr std::size_t kRealtimeMessageMax = 64 * 1024;

// The task's times; tests shorten them.
struct RealtimeTimings {
  RealtimeDuration signed_out_wait = std::chrono::seconds(60);
  RealtimeDuration long_wait = std::chrono::seconds(600);  // no service, or refused
  RealtimeDuration backoff_cap = std::chrono::seconds(60);
  RealtimeDuration attempt_reset_after = std::chrono::seconds(60);
  RealtimeDuration connect_limit = std::chrono::seconds(20);
  RealtimeDuration established_limit = std::chrono::seconds(10);
  // The service's activity timeout is held between these; the default when it gives none.
  RealtimeDuration activity_floor = std::chrono::seconds(10);
  RealtimeDuration activity_ceiling = std::chrono::seconds(120);
  RealtimeDuration activity_default = std::chrono::seconds(120);
  RealtimeDuration pong_limit = std::chrono::seconds(30);
  RealtimeDuration confirm_limit = std::chrono::seconds(15);
  RealtimeDuration user_check_every = std::chrono::seconds(30);
  RealtimeDuration poke_spacing = std::chrono::seconds(2);
  RealtimeDuration close_limit = std::chrono::seconds(1);
};

// The reconnect delay before try `attempt` (0 counts as 1): base doubled per attempt up to 1024
// times, capped, plus random/1024 of itself (random from 0 to 255). Never overflows.
RealtimeDuration realtime_backoff(RealtimeDuration base, std::uint32_t attempt, unsigned random,
                                  RealtimeDuration cap = std::chrono::seconds(60));
RealtimeDuration realtime_backoff(RealtimeDuration base, std::uint32_t attempt,
                                  RealtimeDuration cap = std::chrono::seconds(60));

// The activity timeout the service asked for, held between the floor and the ceiling.
RealtimeDuration realtime_activity_timeout(std::optional<std::uint64_t> seconds,
                                           const RealtimeTimings& timings);

// "localhost", an IPv4 address 127.x.x.x or ::1 (brackets already removed).
bool is_loopback_host(std::string_view host);

// The program's version with everything but ASCII letters, digits, "+", "-", "." and "_" dropped.
std::string realtime_version_text(std::string_view version);

// The socket address, or none when the service's address or key is not one this app opens.
std::optional<std::string> realtime_socket_address(const RealtimeConfig& config,
                                                   std::string_view version);

// A TLS 1.2/1.3 client context that trusts only the built-in public web root list (the system's
// store is not consulted); null when it cannot be made. Built once.
std::shared_ptr<platform::net::ssl::context> realtime_tls_context();

// Started once by the agent; returns only when the agent no longer exists. Run it on a strand.
boost::asio::awaitable<void> realtime_task(std::string version, RealtimeDuration backoff_base,
                                           std::shared_ptr<CloudClient> cloud, RealtimeLog log,
                                           std::shared_ptr<RealtimeSignals> signals,
                                           std::weak_ptr<RealtimeAgent> agent,
                                           RealtimeTimings timings = {});

}  // namespace quorvel::cloud
