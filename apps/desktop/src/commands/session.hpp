// The session commands: what the page sees of the sign-in (qv_session_state), a device-code
// sign-in with its poll task (qv_session_start), an access token (qv_session_token) and
// sign-out (qv_session_sign_out), and the page event "qv:session".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "commands/table.hpp"
#include "json/strict_json.hpp"
#include "native.hpp"
#include "runtime/async.hpp"

namespace quorvel::app {

// The handle of a running poll task: set once, it ends the task at its next wait.
struct SignInPoll {
  platform::BroadcastEvent cancelled;
};

enum class SessionState { signed_out = 0, signing_in = 1, signed_in = 2 };

struct SessionStatus {
  SessionState status = SessionState::signed_out;
  std::optional<std::string> userId;
  std::optional<SignInDetails> signIn;
  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

// {"userCode", "verificationUri", "verificationUriComplete", "expiresAt"}.
nlohmann::ordered_json sign_in_details_json(const SignInDetails& details);
// {"status", "userId", "signIn"}, absent values as null.
nlohmann::ordered_json session_status_json(const SessionStatus& status);

// The cloud's answer to a device-code start; all six keys required.
struct DeviceStart {
  std::string deviceCode;
  std::string userCode;
  std::string verificationUri;
  std::string verificationUriComplete;
  std::int64_t expiresIn = 0;
  std::int64_t interval = 0;
};
platform::json::Result<DeviceStart> decode_device_start(std::string_view text);

inline constexpr std::chrono::milliseconds kPollFloor{50};
inline constexpr std::chrono::milliseconds kPollOverflow{5000};
// The longest wait a timer takes: its clock counts in nanoseconds.
inline constexpr std::chrono::milliseconds kPollCeiling =
    std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::duration::max());
inline constexpr std::chrono::seconds kSlowDownStep{5};
inline constexpr std::chrono::seconds kLogoutTimeout{15};
inline constexpr std::uint64_t kMaxMinValidityMs = 600000;

// now + max(expires_in, 0) seconds, in milliseconds, held at the largest value.
std::int64_t sign_in_expires_at(std::int64_t now_ms, std::int64_t expires_in_s);
// max(interval, 0) seconds, at least 50 ms and at most kPollCeiling, and 5 s when it does not
// fit in milliseconds.
std::chrono::milliseconds poll_interval(std::int64_t interval_s);
// The interval after a "slow_down": five seconds longer, at most kPollCeiling.
std::chrono::milliseconds slowed_poll_interval(std::chrono::milliseconds interval);
// {site}/link?code={user code}&qv-here=1.
std::string sign_in_link(boost::urls::url_view site, std::string_view user_code);

// Who is signed in, or the sign-in that waits; the failure when the keyring cannot be read.
boost::asio::awaitable<std::expected<SessionStatus, CommandError>> session_snapshot(
    std::shared_ptr<Native> native);
// "qv:session" with a fresh snapshot, when the main web view shows a storefront route.
boost::asio::awaitable<void> deliver_session_event(AppHandle app, std::shared_ptr<Native> native);

std::vector<Command> session_commands();

}  // namespace quorvel::app
