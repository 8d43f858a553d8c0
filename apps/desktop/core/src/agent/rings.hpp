// The update and feedback asks: an ask as the cloud lists it, the shared state of every ask taken
// (a plain lock around a few records, the limits on listeners, the ask task's wake-up), and the
// argument of one target task. The agent holds one Rings from start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core.hpp"
#include "json/strict_json.hpp"
#include "runtime/async.hpp"
#include "runtime/guarded.hpp"

namespace quorvel::agent {

enum class AskPurpose : std::uint8_t {
  update = 0,
  feedback = 1,
  other = 2,  // never taken
};

// The query value of the list request: the purposes' words joined by ",".
inline constexpr std::string_view kAskPurposes = "update,feedback";

// The string "update" or "feedback"; anything else is `other`.
AskPurpose ask_purpose_of(const platform::json::Value& value);

// One open ask as the cloud lists it.
struct UpdateRing {
  std::string ask;
  AskPurpose purpose = AskPurpose::update;  // absent means update
  std::string appId;
  std::string packageName;
  std::string code;
  std::vector<std::string> vantles;  // cloud ids, in the cloud's order
  std::int64_t until = 0;            // ms since the Unix epoch
  friend bool operator==(const UpdateRing&, const UpdateRing&) = default;
};

// The list request's answer.
struct Items {
  std::vector<UpdateRing> items;
  friend bool operator==(const Items&, const Items&) = default;
};

platform::json::Result<UpdateRing> read_update_ring(const platform::json::StrictObject& object);
platform::json::Result<UpdateRing> decode_update_ring(std::string_view text);
// A missing, repeated or mistyped key anywhere, or an empty body, makes the whole answer
// unreadable.
platform::json::Result<Items> decode_ask_items(std::string_view text);

// Cancelled once by the target task that answers an ask; every other target task of the ask
// wakes from it.
using CancelToken = platform::BroadcastEvent;

// One ask taken.
struct AskEntry {
  std::chrono::steady_clock::time_point keepUntil;  // the deadline plus 120 s
  std::set<std::string> taken;                      // cloud Vantle ids given a target task
  std::shared_ptr<CancelToken> cancel;
  bool done = false;  // the check-in was seen and is being answered
};

struct RingsState {
  // One entry per new ask taken in the last minute, oldest first.
  std::deque<std::pair<std::chrono::steady_clock::time_point, AskPurpose>> window;
  std::optional<std::string> lastError;  // the last list failure logged
  std::optional<std::chrono::steady_clock::time_point> notBefore;
  std::map<std::string, AskEntry> asks;  // by ask id
  bool windowWarned = false;
  bool feedbackWarned = false;
};

struct RingsTimings {
  // The ask task's pause after each poll.
  std::chrono::steady_clock::duration poll_pause = std::chrono::seconds(2);
};

class Rings {
 public:
  explicit Rings(RingsTimings timings = {}) : timings(timings) {}
  Rings(const Rings&) = delete;
  Rings& operator=(const Rings&) = delete;

  const RingsTimings timings;
  // At most three Vantle logs are listened to at once, and one feedback ask.
  platform::AsyncSemaphore logPermits{3};
  platform::AsyncSemaphore feedbackPermits{1};
  // Held for a few statements, never across a wait.
  platform::Guarded<RingsState> state;
  // The only thing that makes the ask task look for asks.
  platform::WakeUp wake;
};

using RingsPtr = std::shared_ptr<Rings>;

// The argument of one target task: one ask on one Vantle.
struct AskTarget {
  std::string vantleId;
  std::string fingerprint;
  std::string name;  // "a Vantle" when it has none
  std::chrono::steady_clock::time_point deadline;
  RingsPtr rings;
  core::CorePtr core;
  std::shared_ptr<core::CoreHost> host;
  std::shared_ptr<const UpdateRing> ask;  // one copy for every target of the ask
  std::shared_ptr<CancelToken> cancel;
};

}  // namespace quorvel::agent
