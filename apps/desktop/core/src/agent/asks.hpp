// The update and feedback asks: the cloud asks whether a game has checked in on one of the
// user's Vantles. The ask task polls the open asks whenever it is woken, takes those it may
// (a well-formed check code, time left, a Vantle paired here, within the per-minute limits) and
// starts one target task per ask and Vantle. A target task listens to the game's log on its
// Vantle; the first that sees the check-in line marks the ask done, stops the ask's other
// target tasks and tells the cloud which Vantle showed it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/rings.hpp"
#include "agent/state.hpp"
#include "vantle/logs.hpp"

namespace quorvel::agent {

// An ask is listened to for at most this long, and only while more than the margin is left.
inline constexpr std::chrono::seconds kAskListenLimit{30};
inline constexpr std::int64_t kAskEndMarginMs = 1500;
// An ask taken is remembered this long after its deadline.
inline constexpr std::chrono::seconds kAskKeep{120};
// New asks taken per minute, and feedback asks among them.
inline constexpr std::chrono::seconds kAskWindowSpan{60};
inline constexpr std::size_t kAskWindowLimit = 20;
inline constexpr std::size_t kFeedbackWindowLimit = 6;
// How long the list request rests after the cloud answers 429, and 404.
inline constexpr std::chrono::seconds kAskHoldTooMany{60};
inline constexpr std::chrono::seconds kAskHoldNotFound{600};

// "v1/desktop/update-rings?purposes=update,feedback" (the comma written plainly).
std::string update_rings_path();
// "v1/desktop/update-rings/{}" with the percent-encoded ask id.
std::string update_ring_answer_path(std::string_view ask_id);

// Exactly 32 characters of "0" to "9" and "a" to "f".
bool is_check_code(std::string_view code);

// Starts the ask task unless it was started before. Runs on the runtime.
void start_rings_task(const AgentPtr& agent);

// The ask task: waits for the Rings wake-up, polls, pauses, again, until the agent is gone.
boost::asio::awaitable<void> update_rings_task(RingsPtr rings, std::weak_ptr<Agent> agent);

// One poll: nothing without a desktop id or while the cloud asked to wait; else the open asks,
// each taken or not, and its target tasks started.
boost::asio::awaitable<void> poll_asks(AgentPtr agent);

// A paired Vantle of this computer, by its cloud id.
struct PairedVantle {
  std::string fingerprint;
  std::string name;  // "a Vantle" when it has none
};
using PairedVantles = std::map<std::string, PairedVantle>;

// The known Vantles that are paired and have a cloud id (a later entry with the same id wins).
boost::asio::awaitable<PairedVantles> paired_by_cloud_id(AgentPtr agent);

// Takes one ask into the Rings state at the given clocks and gives the target tasks to start
// (none when the ask is not taken, or has no new target). Logs the limits' warnings.
std::vector<AskTarget> take_ask(Agent& agent, std::shared_ptr<const UpdateRing> ask,
                                const PairedVantles& paired,
                                std::chrono::steady_clock::time_point now,
                                std::int64_t unix_now_ms);

// One target task: waits for its turn, listens to the game's log until the check-in, the
// deadline or another target's answer, and answers the cloud or logs why not.
boost::asio::awaitable<void> run_ask_task(AskTarget target);

// The entry carries the ask's check-in line: the expected tag, and a message (or raw line)
// ending, before trailing white space, with the purpose's marker and the code, the marker at the
// start or after a blank.
bool matches_check_marker(const vantle::LogEntry& entry, std::string_view expected_tag,
                          AskPurpose purpose, std::string_view code);

// The character that ends just before `position` is a tab, line feed, form feed, carriage
// return or space.
bool is_marker_boundary(std::string_view text, std::size_t position);

// Closes the stream in a task of its own, within a second.
void spawn_log_close(vantle::LogStream stream);

}  // namespace quorvel::agent
